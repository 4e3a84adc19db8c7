import type { ShortcutStatus } from "../../lib/api";
import { trayName } from "../../lib/platform";

export type ShortcutHintProps = {
  shortcut: ShortcutStatus | null;
  paused: boolean;
  pauseShortcutUnavailable: boolean;
};

/** How to stop, and pause or resume, without this window. */
export function ShortcutHint({ shortcut, paused, pauseShortcutUnavailable }: ShortcutHintProps) {
  const stopKey = shortcut?.registered ? `${shortcut.label} or ` : "";
  const pause =
    shortcut !== null && !pauseShortcutUnavailable
      ? ` ${paused ? "Resume" : "Pause"} with ${shortcut.pause_label}.`
      : "";
  return <p className="text-xs text-muted-subtle">{`Stop with ${stopKey}the Vardel icon in the ${trayName()}.${pause}`}</p>;
}
