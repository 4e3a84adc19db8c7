// Tells macOS from other systems by the web view's user agent.

export function isMac(): boolean {
  const agent = typeof navigator === "undefined" ? undefined : navigator.userAgent;
  return typeof agent === "string" && agent.toLowerCase().includes("mac");
}

/** Where the application's icon lives, in the words of the running system. */
export function trayName(): string {
  return isMac() ? "menu bar" : "system tray";
}
