// The rule that enables a start and the notice texts of the recording, upload and done views.
import type { Devices } from "../hooks/useDevices";
import { isScreenDenied } from "./permissions";

/** The value of the "No microphone" item of the microphone select; it stands for no microphone. */
export const NO_MIC_VALUE = "__none__";

/**
 * A recording can start once the devices are loaded and a display is chosen, unless screen
 * recording is refused; an unknown or unreadable permission lets the start through.
 */
export function canStart(devices: Pick<Devices, "loaded" | "displayId" | "permissions">): boolean {
  return devices.loaded && devices.displayId !== null && !isScreenDenied(devices.permissions);
}

export const CLICKS_TEXT = "Clicks aren't being tracked, so Vardel can't suggest zooms for this recording.";
export const SIZE_WARNING_TEXT = "Approaching the upload limit (500 MB)";
export const AUTO_STOP_TEXT = "Recording stopped at the upload limit (500 MB)";
export const PAUSE_SHORTCUT_TEXT = "Pause shortcut unavailable";
