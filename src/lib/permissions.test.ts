import { describe, expect, it } from "vitest";
import type { Permissions, PermissionState } from "./api";
import { isScreenDenied, micForStart, permissionIssues } from "./permissions";

const perms = (screen: PermissionState, microphone: PermissionState, input_monitoring: PermissionState): Permissions => ({
  screen,
  microphone,
  input_monitoring,
});

const SCREEN = ["screen", "Screen Recording is off, so Vardel Recorder can't record.", "blocking"];
const MIC_OFF = ["microphone", "Microphone is off, so this recording will have no voice.", "warning"];
const MIC_NOT_YET = ["microphone", "Microphone isn't allowed yet.", "neutral"];
const CLICKS = ["input_monitoring", "Clicks aren't tracked, so no auto-zoom.", "warning"];

describe("permissionIssues", () => {
  it.each([
    [perms("granted", "granted", "granted"), true, []],
    [perms("denied", "denied", "denied"), true, [SCREEN, MIC_OFF, CLICKS]],
    [perms("denied", "denied", "denied"), false, [SCREEN, CLICKS]],
    [perms("granted", "unknown", "granted"), true, [MIC_NOT_YET]],
    [perms("granted", "unknown", "granted"), false, []],
    [perms("granted", "denied", "unknown"), true, [MIC_OFF, CLICKS]],
    [perms("unknown", "granted", "granted"), true, [SCREEN]],
    [perms("granted", "granted", "unknown"), false, [CLICKS]],
  ])("%o with a microphone chosen %s", (permissions, micSelected, expected) => {
    expect(permissionIssues(permissions, micSelected).map((i) => [i.kind, i.text, i.tone])).toEqual(expected);
  });
});

describe("isScreenDenied and micForStart", () => {
  it.each([
    [null, "mic-1", false, "mic-1"],
    [null, null, false, null],
    [perms("denied", "granted", "granted"), "mic-1", true, "mic-1"],
    [perms("unknown", "unknown", "unknown"), "mic-1", false, "mic-1"],
    [perms("granted", "denied", "granted"), "mic-1", false, null],
    [perms("granted", "denied", "granted"), null, false, null],
    [perms("granted", "granted", "denied"), "mic-1", false, "mic-1"],
  ])("%o with microphone %s", (permissions, micId, denied, mic) => {
    expect(isScreenDenied(permissions)).toBe(denied);
    expect(micForStart(permissions, micId)).toBe(mic);
  });
});
