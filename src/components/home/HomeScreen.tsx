import { Circle, LoaderCircle } from "lucide-react";
import type { Devices, MissingDevice } from "../../hooks/useDevices";
import type { Account, PendingRecording, ShortcutStatus } from "../../lib/api";
import { trayName } from "../../lib/platform";
import { canStart, NO_MIC_VALUE } from "../../lib/recording";
import { ErrorAlert } from "../ErrorAlert";
import { KeyCap } from "../KeyCap";
import { Notice } from "../Notice";
import { PermissionsBanner } from "../permissions/PermissionsBanner";
import { Button } from "../ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../ui/select";
import { PendingRecordingRow } from "./PendingRecordingRow";
import { useFocusAfterDelete } from "./useFocusAfterDelete";

export type HomeDevices = Pick<
  Devices,
  | "displays"
  | "mics"
  | "missingDisplay"
  | "missingMic"
  | "permissions"
  | "displayId"
  | "micId"
  | "loaded"
  | "chooseDisplay"
  | "chooseMic"
  | "refresh"
>;

/** The item of a chosen device that is not listed now: it stays chosen, and says so. */
function MissingItem({ device }: { device: MissingDevice | null }) {
  if (device === null) return null;
  return <SelectItem value={device.id}>{`${device.name ?? device.id} · not connected`}</SelectItem>;
}

export type HomeScreenProps = {
  account: Account;
  devices: HomeDevices;
  pending: PendingRecording[];
  shortcut: ShortcutStatus | null;
  notice: string | null;
  gettingReady: boolean;
  onStart: () => void;
  onUploadPending: (id: string) => void;
  onRevealPending: (id: string) => Promise<unknown>;
  onDiscardPending: (id: string) => Promise<unknown>;
  onFixPermissions: (() => void) | null;
};

export const pendingTitle = (count: number) =>
  count === 1 ? "1 recording not uploaded" : `${count} recordings not uploaded`;

function ShortcutLine({ shortcut }: { shortcut: ShortcutStatus }) {
  if (!shortcut.registered) {
    return (
      <Notice>
        Another app is using {shortcut.label}, so the shortcut won't start or stop recording.
        {/* Without a panel showing the icon, this window is the only way left. */}
        {shortcut.tray_shown !== false && ` Use the Vardel icon in the ${trayName()} instead.`}
      </Notice>
    );
  }
  return (
    <p className="text-center text-xs text-muted-subtle">
      Press <KeyCap className="text-muted-foreground">{shortcut.label}</KeyCap> to start or stop
      {shortcut.pause_label !== "" && (
        <>
          , <KeyCap className="text-muted-foreground">{shortcut.pause_label}</KeyCap> to pause
        </>
      )}
    </p>
  );
}

export function HomeScreen({
  account,
  devices,
  pending,
  shortcut,
  notice,
  gettingReady,
  onStart,
  onUploadPending,
  onRevealPending,
  onDiscardPending,
  onFixPermissions,
}: HomeScreenProps) {
  const enabled = canStart(devices) && !gettingReady;
  const { displays, mics, displayId, micId, missingDisplay, missingMic } = devices;
  // A device plugged in or pulled out while the window stayed in front shows as the list opens.
  const listAgain = (open: boolean) => {
    if (open) void devices.refresh();
  };
  const { list, heading, deleting } = useFocusAfterDelete(pending);

  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm wrap-anywhere text-muted-foreground">
        Recording to <span className="font-semibold text-foreground">{account.workspace_name ?? "your workspace"}</span>
      </p>
      <PermissionsBanner
        permissions={devices.permissions}
        micSelected={micId !== null}
        onFix={onFixPermissions ?? undefined}
      />
      <div className="flex flex-col gap-1.5">
        <span id="display-label" className="text-sm font-medium">
          Screen
        </span>
        <Select
          value={displayId ?? ""}
          // The empty value only stands for "nothing chosen"; it is never a choice to store.
          onValueChange={(id) => id !== "" && devices.chooseDisplay(id)}
          onOpenChange={listAgain}
          disabled={displays.length === 0 && missingDisplay === null}
        >
          <SelectTrigger aria-labelledby="display-label">
            <SelectValue placeholder={devices.loaded ? "No display found" : "Looking for displays…"} />
          </SelectTrigger>
          <SelectContent>
            <MissingItem device={missingDisplay} />
            {displays.map((display) => (
              <SelectItem key={display.id} value={display.id}>
                {`${display.name} · ${display.width} × ${display.height}`}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </div>
      <div className="flex flex-col gap-1.5">
        <span id="mic-label" className="text-sm font-medium">
          Microphone
        </span>
        <Select
          value={micId ?? NO_MIC_VALUE}
          onValueChange={(value) => devices.chooseMic(value === NO_MIC_VALUE ? null : value)}
          onOpenChange={listAgain}
        >
          <SelectTrigger aria-labelledby="mic-label">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value={NO_MIC_VALUE}>No microphone</SelectItem>
            <MissingItem device={missingMic} />
            {mics.map((mic) => (
              <SelectItem key={mic.id} value={mic.id}>
                {mic.name}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </div>
      {notice !== null && <ErrorAlert>{notice}</ErrorAlert>}
      <Button size="lg" className="h-12 w-full text-base" disabled={!enabled} onClick={onStart}>
        {gettingReady ? (
          <>
            <LoaderCircle aria-hidden="true" className="animate-spin" />
            Getting ready…
          </>
        ) : (
          <>
            <Circle aria-hidden="true" className="fill-current" />
            Start recording
          </>
        )}
      </Button>
      {shortcut !== null && <ShortcutLine shortcut={shortcut} />}
      {pending.length > 0 && (
        <section aria-labelledby="pending-title">
          <h2 ref={heading} id="pending-title" className="text-sm font-semibold">
            {pendingTitle(pending.length)}
          </h2>
          <ul ref={list} className="mt-2 divide-y divide-border rounded-xl border border-border bg-card shadow-sm">
            {pending.map((item) => (
              <PendingRecordingRow
                key={item.id}
                item={item}
                onUpload={() => onUploadPending(item.id)}
                onReveal={() => onRevealPending(item.id)}
                onDiscard={deleting(item.id, () => onDiscardPending(item.id))}
              />
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
