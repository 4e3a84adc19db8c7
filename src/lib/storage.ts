// The page's preferences in the web view's local storage. Storage that is unavailable or throws
// never surfaces: reads fall back to their defaults and writes are dropped.

export const STORAGE_KEYS = {
  theme: "vardel-theme",
  display: "vardel-recorder-display",
  mic: "vardel-recorder-mic",
  zoomOnTyping: "vardel-recorder-zoom-on-typing",
  openAfterUpload: "vardel-recorder-open-after-upload",
  screenPrompted: "vardel-recorder-screen-prompted",
  permissionsSetup: "vardel-recorder-permissions-setup",
} as const;

export type Settings = { zoomOnTyping: boolean; openAfterUpload: boolean };

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Dropped: the page keeps the value in memory for this session.
  }
}

/** False only for the exact text "off"; absent, unreadable or anything else reads true. */
export function readToggle(key: string): boolean {
  return readStorage(key) !== "off";
}

export function writeToggle(key: string, on: boolean): void {
  writeStorage(key, on ? "on" : "off");
}

export function loadSettings(): Settings {
  return {
    zoomOnTyping: readToggle(STORAGE_KEYS.zoomOnTyping),
    openAfterUpload: readToggle(STORAGE_KEYS.openAfterUpload),
  };
}
