import { useEffect, useRef, useState } from "react";
import { useAction } from "../../hooks/useAction";
import type { PermissionKind, Permissions } from "../../lib/api";
import { PERMISSION_POLL_MS, PERMISSION_ROWS } from "../../lib/permissions";
import { readStorage, STORAGE_KEYS, writeStorage } from "../../lib/storage";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";
import { PermissionRow } from "./PermissionRow";

export type PermissionsScreenProps = {
  permissions: Permissions | null;
  firstRun: boolean;
  notice: string | null;
  onGrant: (kind: PermissionKind) => unknown;
  onOpenSettings: (kind: PermissionKind) => unknown;
  onRefresh: () => unknown;
  onRelaunch: () => unknown;
  onContinue: () => void;
};

/** The kinds asked for before this screen was shown: screen recording, once it was ever asked. */
function initiallyAsked(): Set<PermissionKind> {
  return new Set(readStorage(STORAGE_KEYS.screenPrompted) === "yes" ? ["screen"] : []);
}

export function PermissionsScreen({
  permissions,
  firstRun,
  notice,
  onGrant,
  onOpenSettings,
  onRefresh,
  onRelaunch,
  onContinue,
}: PermissionsScreenProps) {
  const [asked, setAsked] = useState(initiallyAsked);
  const relaunch = useAction();
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;

  // A change made in the system's settings shows without any action, while the window is seen.
  useEffect(() => {
    const timer = setInterval(() => {
      if (document.visibilityState !== "hidden") void refresh.current();
    }, PERMISSION_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const markAsked = (kind: PermissionKind) => setAsked((current) => new Set(current).add(kind));

  const allow = async (kind: PermissionKind) => {
    markAsked(kind);
    if (kind === "screen") writeStorage(STORAGE_KEYS.screenPrompted, "yes");
    await onGrant(kind);
  };

  const openSettings = (kind: PermissionKind) => {
    markAsked(kind);
    void onOpenSettings(kind);
  };

  const allGranted =
    permissions !== null && Object.values(permissions).every((state) => state === "granted");
  const screenGranted = permissions?.screen === "granted";
  const heading = allGranted ? "You're all set" : firstRun ? "Set up Vardel Recorder" : "Permissions";

  return (
    <div className="flex flex-col gap-3">
      <div>
        <h1 className="text-lg font-semibold tracking-tight">{heading}</h1>
        <p className="mt-1 text-sm leading-6 text-muted-foreground">
          {allGranted ? "Vardel Recorder has everything it needs." : "Allow each of these once."}
        </p>
      </div>
      <ul className="divide-y divide-border rounded-xl border border-border bg-card shadow-sm">
        {PERMISSION_ROWS.map((row) => (
          <PermissionRow
            key={row.kind}
            row={row}
            state={permissions?.[row.kind] ?? "unknown"}
            asked={asked.has(row.kind)}
            relaunching={relaunch.working}
            onAllow={() => void allow(row.kind)}
            onOpenSettings={() => openSettings(row.kind)}
            onRelaunch={() => void relaunch.run(onRelaunch, { keepWorking: true })}
          />
        ))}
      </ul>
      <div className="flex flex-col gap-2">
        {notice !== null && <ErrorAlert>{notice}</ErrorAlert>}
        {relaunch.error !== null && <ErrorAlert>{relaunch.error}</ErrorAlert>}
        <Button size="lg" className="w-full" disabled={!screenGranted} onClick={onContinue}>
          {firstRun ? "Continue" : "Done"}
        </Button>
        {!screenGranted && <p className="text-center text-xs text-muted-subtle">Screen Recording is needed to record.</p>}
      </div>
    </div>
  );
}
