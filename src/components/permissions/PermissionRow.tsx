import { Check, Mic, Monitor, MousePointerClick, RotateCw } from "lucide-react";
import { useEffect, useRef } from "react";
import type { PermissionKind, PermissionState } from "../../lib/api";
import type { PermissionIcon, PermissionRowSpec } from "../../lib/permissions";
import { isMac } from "../../lib/platform";
import { cn } from "../../lib/utils";
import { Button } from "../ui/button";

export type PermissionControl = "granted" | "settings" | "allow";

/**
 * Which control a row offers. Screen recording reads "denied" before it was ever asked for, so
 * its row offers "Allow" until the page has asked once; the other rows go to their settings as
 * soon as they were refused or asked.
 */
export function permissionControl(kind: PermissionKind, state: PermissionState, asked: boolean): PermissionControl {
  if (state === "granted") return "granted";
  if (asked || (kind !== "screen" && state === "denied")) return "settings";
  return "allow";
}

/**
 * Whether a settings pane can turn the permission on. On macOS each has one in System Settings;
 * elsewhere only the microphone has one (the desktop's sound settings): screen recording and
 * click tracking depend on the session, and opening settings for them could only fail.
 */
export function hasSettings(kind: PermissionKind, mac: boolean): boolean {
  return mac || kind === "microphone";
}

const ICONS: Record<PermissionIcon, typeof Monitor> = {
  monitor: Monitor,
  "mouse-pointer-click": MousePointerClick,
  mic: Mic,
};

export type PermissionRowProps = {
  row: PermissionRowSpec;
  state: PermissionState;
  asked: boolean;
  relaunching: boolean;
  onAllow: () => void;
  onOpenSettings: () => void;
  onRelaunch: () => void;
};

/** What turns a permission on where no settings pane governs it (systems other than macOS). */
const LINUX_HELP: Record<PermissionKind, string> = {
  screen: "",
  microphone: "Check the microphone in your desktop's sound settings.",
  input_monitoring: "Click tracking needs an X11 session with the RECORD extension.",
};

const Em = ({ children }: { children: string }) => <span className="font-medium text-foreground">{children}</span>;

export function PermissionRow({ row, state, asked, relaunching, onAllow, onOpenSettings, onRelaunch }: PermissionRowProps) {
  const control = permissionControl(row.kind, state, asked);
  const Icon = ICONS[row.icon];
  const nameId = `permission-${row.kind}`;
  const isScreen = row.kind === "screen";
  const mac = isMac();
  const item = useRef<HTMLLIElement>(null);
  const controlBox = useRef<HTMLDivElement>(null);
  const help = useRef<HTMLDivElement>(null);
  const granted = useRef<HTMLSpanElement>(null);
  const focusWithin = useRef(false);

  // A button of the row that the row's new state takes away (Allow, or Settings once allowed)
  // would drop the keyboard focus to the page's start: it goes to what replaced the button, the
  // new button, else the help, else "Allowed", and the row is brought into view.
  useEffect(() => {
    const focused = document.activeElement;
    if (!focusWithin.current || (focused !== null && focused !== document.body)) return;
    const next = controlBox.current?.querySelector("button") ?? help.current ?? granted.current;
    next?.focus({ preventScroll: true });
    item.current?.scrollIntoView?.({ block: "nearest" });
  }, [control]);

  return (
    <li
      ref={item}
      aria-labelledby={nameId}
      className="px-3 py-2.5"
      onFocus={() => (focusWithin.current = true)}
      // A focused button that goes away leaves no element to move to: the focus stays the row's.
      onBlur={(event) => {
        if (event.relatedTarget !== null && !event.currentTarget.contains(event.relatedTarget)) focusWithin.current = false;
      }}
    >
      <div className="flex items-start gap-3">
        <Icon aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
        <div className="min-w-0 flex-1">
          <p id={nameId} className="text-sm leading-5 font-semibold">
            {row.name}
          </p>
          <p className="mt-0.5 text-xs leading-5 text-muted-foreground">
            <Em>{`${row.need}.`}</Em> {row.why}
          </p>
        </div>
        <div ref={controlBox} className="shrink-0">
          {control === "granted" && (
            <span ref={granted} tabIndex={-1} className="inline-flex h-8 items-center gap-1 text-xs font-medium text-success">
              <Check aria-hidden="true" className="size-3.5" />
              Allowed
            </span>
          )}
          {control === "settings" && hasSettings(row.kind, mac) && (
            <Button
              size="sm"
              variant={isScreen ? "default" : "outline"}
              aria-label={`Open Settings for ${row.name}`}
              onClick={onOpenSettings}
            >
              {isScreen ? "Open Settings" : "Settings"}
            </Button>
          )}
          {control === "allow" && (
            <Button size="sm" aria-label={`Allow ${row.name}`} onClick={onAllow}>
              Allow
            </Button>
          )}
        </div>
      </div>
      {control === "settings" && (
        <div ref={help} tabIndex={-1} className="mt-1.5 pl-7 text-xs leading-5 text-muted-foreground">
          {isScreen ? (
            <>
              <ol className="flex list-decimal flex-col gap-0.5 pl-4">
                {mac ? (
                  <>
                    <li>
                      In System Settings, turn on <Em>Vardel Recorder</Em>. Not listed? Press <Em>+</Em> and choose it
                      in Applications.
                    </li>
                    <li>
                      When macOS asks, choose <Em>Quit &amp; Reopen</Em>, or press Reopen.
                    </li>
                  </>
                ) : (
                  <>
                    <li>
                      Screen recording needs an X11 session. Log out, choose <Em>GNOME on Xorg</Em> (or another X11
                      session) on the login screen, and log in again.
                    </li>
                    <li>Already in an X11 session? Press Reopen.</li>
                  </>
                )}
              </ol>
              <Button
                variant="outline"
                size="sm"
                className="mt-2 h-7 text-xs"
                aria-label="Reopen Vardel Recorder"
                disabled={relaunching}
                onClick={onRelaunch}
              >
                <RotateCw aria-hidden="true" className={cn(relaunching && "animate-spin")} />
                Reopen
              </Button>
            </>
          ) : (
            <p>{mac ? "Turn on Vardel Recorder in System Settings." : LINUX_HELP[row.kind]}</p>
          )}
        </div>
      )}
    </li>
  );
}
