import { describe, expect, it, vi } from "vitest";
import { isMac, trayName } from "./platform";

describe("isMac and trayName", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", true, "menu bar"],
    ["something on a MAC in capitals", true, "menu bar"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", false, "system tray"],
    ["", false, "system tray"],
  ])("user agent %o", (agent, mac, tray) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    expect(isMac()).toBe(mac);
    expect(trayName()).toBe(tray);
  });

  it("is false without a user agent", () => {
    vi.stubGlobal("navigator", undefined);
    expect(isMac()).toBe(false);
  });
});
