// Records as the native side sends them on this platform, shared by the screens' tests and the
// gallery page.
import type { ShortcutStatus } from "../lib/api";

/** Both shortcuts registered, with the labels of a system other than macOS. */
export const SHORTCUT: ShortcutStatus = {
  accelerator: "CmdOrCtrl+Shift+2",
  label: "Ctrl+Shift+2",
  registered: true,
  pause_accelerator: "CmdOrCtrl+Shift+1",
  pause_label: "Ctrl+Shift+1",
  pause_registered: true,
  tray_shown: true,
};
