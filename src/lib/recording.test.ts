import { describe, expect, it } from "vitest";
import type { Permissions } from "./api";
import { canStart } from "./recording";

const screen = (state: Permissions["screen"]): Permissions => ({ screen: state, microphone: "granted", input_monitoring: "granted" });

describe("canStart", () => {
  it.each([
    ["loaded, display chosen, granted", true, "1", screen("granted"), true],
    ["screen recording unknown", true, "1", screen("unknown"), true],
    ["permissions unreadable", true, "1", null, true],
    ["screen recording denied", true, "1", screen("denied"), false],
    ["no display chosen", true, null, screen("granted"), false],
    ["devices not loaded yet", false, "1", screen("granted"), false],
  ] as const)("%s", (_name, loaded, displayId, permissions, expected) => {
    expect(canStart({ loaded, displayId, permissions })).toBe(expected);
  });
});
