import { describe, expect, it, vi } from "vitest";
import { loadSettings, readStorage, readToggle, STORAGE_KEYS, writeStorage, writeToggle } from "./storage";

function breakStorage() {
  vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
    throw new DOMException("blocked", "SecurityError");
  });
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
    throw new DOMException("full", "QuotaExceededError");
  });
}

describe("readToggle", () => {
  it.each([
    ["off", false],
    ["on", true],
    ["false", true],
    ["0", true],
    ["OFF", true],
    ["", true],
  ])("reads %o as %s", (stored, on) => {
    localStorage.setItem("vardel-recorder-zoom-on-typing", stored);
    expect(readToggle("vardel-recorder-zoom-on-typing")).toBe(on);
  });

  it("reads an absent key as on", () => {
    expect(readToggle("vardel-recorder-zoom-on-typing")).toBe(true);
  });

  it("round-trips through writeToggle", () => {
    writeToggle(STORAGE_KEYS.openAfterUpload, false);
    expect(localStorage.getItem("vardel-recorder-open-after-upload")).toBe("off");
    expect(loadSettings()).toEqual({ zoomOnTyping: true, openAfterUpload: false });
    writeToggle(STORAGE_KEYS.openAfterUpload, true);
    expect(localStorage.getItem("vardel-recorder-open-after-upload")).toBe("on");
  });
});

describe("unavailable storage", () => {
  it("reads as absent, drops writes, and both settings read as on", () => {
    localStorage.setItem(STORAGE_KEYS.zoomOnTyping, "off");
    breakStorage();
    expect(readStorage(STORAGE_KEYS.zoomOnTyping)).toBeNull();
    expect(() => writeStorage(STORAGE_KEYS.zoomOnTyping, "off")).not.toThrow();
    expect(() => writeToggle(STORAGE_KEYS.openAfterUpload, false)).not.toThrow();
    expect(loadSettings()).toEqual({ zoomOnTyping: true, openAfterUpload: true });
  });
});
