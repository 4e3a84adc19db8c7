import { describe, expect, it } from "vitest";
import type { Permissions, PermissionState } from "../lib/api";
import {
  accountErrorOf,
  KEYRING_FAILED_TEXT,
  KEYRING_FAILED_TITLE,
  needsPermissions,
  viewState,
  type AppState,
  type ViewInputs,
} from "./state";

const perms = (screen: PermissionState, microphone: PermissionState, input_monitoring: PermissionState): Permissions => ({
  screen,
  microphone,
  input_monitoring,
});
const granted = perms("granted", "granted", "granted");
const account = { workspace_name: "Acme", device_name: "Laptop" };
const inputs = (over: Partial<ViewInputs> = {}): ViewInputs => ({
  account,
  accountError: null,
  permissionsLoaded: true,
  permissions: granted,
  permissionsOpen: false,
  permissionsSetupDone: true,
  mac: false,
  ...over,
});

describe("needsPermissions", () => {
  // [case, permissions, open, setup done, mac, expected]
  const cases: [string, Permissions | null, boolean, boolean, boolean, boolean][] = [
    ["all granted", granted, false, false, true, false],
    ["latched open", granted, true, true, false, true],
    ["latched open, unread", null, true, true, false, true],
    ["unread permissions open nothing", null, false, false, true, false],
    ["screen denied", perms("denied", "granted", "granted"), false, true, false, true],
    ["mac first run, microphone unknown", perms("granted", "unknown", "granted"), false, false, true, true],
    ["mac first run, input monitoring denied", perms("granted", "granted", "denied"), false, false, true, true],
    ["mac after set-up, microphone unknown", perms("granted", "unknown", "denied"), false, true, true, false],
    ["elsewhere, first run, microphone denied", perms("granted", "denied", "unknown"), false, false, false, false],
  ];
  for (const [name, permissions, permissionsOpen, permissionsSetupDone, mac, expected] of cases) {
    it(name, () => {
      expect(needsPermissions({ permissions, permissionsOpen, permissionsSetupDone, mac })).toBe(expected);
    });
  }
});

describe("viewState", () => {
  const ready: AppState = { kind: "ready" };

  it("passes every state but the home state through, whatever the account", () => {
    const states: AppState[] = [
      { kind: "loading" },
      { kind: "countdown", remaining: 2 },
      { kind: "recording" },
      { kind: "uploading", id: "s", sent: 1, total: 2 },
      { kind: "signin" },
    ];
    for (const state of states) {
      expect(viewState(state, inputs({ account: null, accountError: { title: "t", message: "x" }, permissionsOpen: true }))).toBe(state);
    }
  });

  // [case, inputs, expected kind]
  const cases: [string, Partial<ViewInputs>, string][] = [
    ["no account: sign in", { account: null }, "signin"],
    ["no account after a failed start-up read: unreachable", { account: null, accountError: { title: "Can't reach Vardel", message: "Could not reach Vardel." } }, "unreachable"],
    ["account, permissions not read yet: loading", { permissionsLoaded: false, permissions: null }, "loading"],
    ["account, permissions needed", { permissions: perms("denied", "granted", "granted") }, "permissions"],
    ["account, a failed permission check", { permissions: null }, "ready"],
    ["account, all granted", {}, "ready"],
  ];
  for (const [name, over, kind] of cases) {
    it(name, () => expect(viewState(ready, inputs(over)).kind).toBe(kind));
  }

  it("carries the start-up message into the unreachable view", () => {
    const down = { title: "Can't reach Vardel", message: "Down." };
    expect(viewState(ready, inputs({ account: null, accountError: down }))).toEqual({ kind: "unreachable", ...down });
  });

  // A keyring that failed is named, not the service: nothing was asked of the service.
  it.each([
    [{ code: "network", message: "Could not reach Vardel. Check your connection and try again." }, "Can't reach Vardel", "Could not reach Vardel. Check your connection and try again."],
    [{ code: "keychain_unavailable", message: "The system keychain is not available, so the sign-in cannot be saved." }, KEYRING_FAILED_TITLE, KEYRING_FAILED_TEXT],
  ])("titles a failed start-up read by what failed: %o", (error, title, message) => {
    expect(accountErrorOf(error)).toEqual({ title, message });
  });
});
