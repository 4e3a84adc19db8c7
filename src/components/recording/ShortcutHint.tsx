import type { ShortcutStatus } from "../../lib/api";
import { trayName } from "../../lib/platform";

export type ShortcutHintProps = {
  shortcut: ShortcutStatus | null;
  paused: boolean;
  pauseShortcutUnavailable: boolean;
};

/**
 * How to stop, and pause or resume, without this window. It names the tray icon only while a
 * panel shows it (`tray_shown`; an unreadable status names it, as the status says nothing), and
 * says nothing of stopping when neither the icon nor the shortcut is there.
 */
export function ShortcutHint({ shortcut, paused, pauseShortcutUnavailable }: ShortcutHintProps) {
  const ways = [
    shortcut?.registered ? shortcut.label : null,
    shortcut?.tray_shown === false ? null : `the Vardel icon in the ${trayName()}`,
  ].filter((way) => way !== null);
  const stop = ways.length > 0 ? `Stop with ${ways.join(" or ")}.` : "";
  const pause =
    shortcut !== null && !pauseShortcutUnavailable
      ? ` ${paused ? "Resume" : "Pause"} with ${shortcut.pause_label}.`
      : "";
  const text = (stop + pause).trim();
  if (text === "") return null;
  return <p className="text-xs text-muted-subtle">{text}</p>;
}
