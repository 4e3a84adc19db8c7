import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Display, Microphone, Permissions } from "../lib/api";
import { STORAGE_KEYS } from "../lib/storage";
import { deferred, fakeBridge, type Handler, type Reply } from "../test/fakeBridge";
import { useDevices } from "./useDevices";

const display = (id: string): Display => ({
  id,
  name: `Display ${id}`,
  x: 0,
  y: 0,
  width: 1920,
  height: 1080,
  scale_factor: 1,
  is_primary: id === "1",
});
const mic = (id: string): Microphone => ({ id, name: `Mic ${id}` });
const granted: Permissions = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
const refused: Permissions = { screen: "denied", microphone: "denied", input_monitoring: "unknown" };
const fail: Handler = () => ({ status: 400, json: { code: "internal", message: "Failed." } });

function bridge(overrides: Record<string, Handler> = {}, displays = [display("1"), display("2")], mics = [mic("a"), mic("b")]) {
  return fakeBridge({
    list_displays: () => ({ json: displays }),
    list_microphones: () => ({ json: mics }),
    check_permissions: () => ({ json: granted }),
    ...overrides,
  });
}

describe("useDevices", () => {
  it("loads nothing while disabled and everything once enabled", async () => {
    const b = bridge();
    const { result, rerender } = renderHook(({ on }) => useDevices(on), { initialProps: { on: false } });
    expect(result.current).toMatchObject({ displays: [], mics: [], permissions: null, displayId: null, micId: null, loaded: false, permissionsLoaded: false });
    expect(b.calls).toEqual([]);
    rerender({ on: true });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current).toMatchObject({ displayId: "1", micId: "a", permissions: granted, permissionsLoaded: true });
    expect(b.commands().sort()).toEqual(["check_permissions", "list_displays", "list_microphones"]);
    // Signing out keeps the last values; signing in again lists anew.
    rerender({ on: false });
    expect(result.current.displays).toHaveLength(2);
    rerender({ on: true });
    await waitFor(() => expect(b.commands()).toHaveLength(6));
  });

  it("waits for all three calls before it counts as loaded", async () => {
    const permissions = deferred<Reply>();
    const b = bridge({ check_permissions: () => permissions.promise });
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(b.commands()).toHaveLength(3));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(result.current.loaded).toBe(false);
    expect(result.current.displays).toEqual([]);
    permissions.resolve({ json: refused });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.permissions).toEqual(refused);
    expect(result.current.displays).toHaveLength(2);
  });

  it("turns failures into empty lists and null permissions, and still counts as loaded", async () => {
    bridge({ list_displays: fail, list_microphones: () => ({ status: 400, text: "Command not found" }), check_permissions: fail });
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current).toMatchObject({ displays: [], mics: [], permissions: null, displayId: null, micId: null, permissionsLoaded: true });
  });

  it.each([
    ["nothing stored", {}, "1", "a"],
    ["stored ids that are listed", { [STORAGE_KEYS.display]: "2", [STORAGE_KEYS.mic]: "b" }, "2", "b"],
    ["stored ids that are not listed", { [STORAGE_KEYS.display]: "9", [STORAGE_KEYS.mic]: "z" }, "9", "z"],
    ["no microphone chosen", { [STORAGE_KEYS.mic]: "none" }, "1", null],
  ])("chooses from %s", async (_name, stored: Record<string, string>, displayId, micId) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    bridge();
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect([result.current.displayId, result.current.micId]).toEqual([displayId, micId]);
    // A stand-in is never written back over the stored choice.
    for (const [key, value] of Object.entries(stored)) expect(localStorage.getItem(key)).toBe(value);
  });

  it("keeps a stored display that is not listed as the choice, not connected, until it is listed again", async () => {
    localStorage.setItem(STORAGE_KEYS.display, "2");
    let listed = [display("1")];
    bridge({ list_displays: () => ({ json: listed }) });
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect([result.current.displayId, result.current.missingDisplay]).toEqual(["2", { id: "2", name: null }]);
    listed = [display("1"), display("2")];
    await act(() => result.current.refresh());
    expect([result.current.displayId, result.current.missingDisplay]).toEqual(["2", null]);
    expect(localStorage.getItem(STORAGE_KEYS.display)).toBe("2");
  });

  it("keeps a chosen microphone that goes as the choice, named, and drops the others that go", async () => {
    let listed = [mic("a"), mic("b"), mic("c")];
    bridge({ list_microphones: () => ({ json: listed }) });
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.chooseMic("b"));
    listed = [mic("a")];
    await act(() => result.current.refresh());
    expect(result.current.mics.map((m) => m.id)).toEqual(["a"]);
    expect([result.current.micId, result.current.missingMic]).toEqual(["b", { id: "b", name: "Mic b" }]);
    listed = [mic("a"), mic("b")];
    await act(() => result.current.refresh());
    expect([result.current.micId, result.current.missingMic]).toEqual(["b", null]);
  });

  it("lets no read that settles late overwrite the lists of a later one", async () => {
    // Each read's two answers are held until the test gives them, by the read's number.
    const held = { list_displays: [] as ((reply: Reply) => void)[], list_microphones: [] as ((reply: Reply) => void)[] };
    const hold = (command: keyof typeof held) => () => {
      const reply = deferred<Reply>();
      held[command].push(reply.resolve);
      return reply.promise;
    };
    const b = bridge({ list_displays: hold("list_displays"), list_microphones: hold("list_microphones") });
    const answer = (read: number, displays: Display[], mics: Microphone[]) => {
      held.list_displays[read]({ json: displays });
      held.list_microphones[read]({ json: mics });
    };
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(b.commands().filter((c) => c === "list_microphones")).toHaveLength(1));
    answer(0, [display("1")], [mic("a")]);
    await waitFor(() => expect(result.current.loaded).toBe(true));

    // Two reads overlap and the later one answers first: the earlier one's lists are dropped.
    let older!: Promise<void>;
    let newer!: Promise<void>;
    act(() => void (older = result.current.refresh()));
    act(() => void (newer = result.current.refresh()));
    await waitFor(() => expect(b.commands().filter((c) => c === "list_microphones")).toHaveLength(3));
    answer(2, [display("1"), display("2")], [mic("a"), mic("c")]);
    await act(() => newer);
    answer(1, [display("1")], [mic("b")]);
    await act(() => older);
    expect(result.current.displays.map((d) => d.id)).toEqual(["1", "2"]);
    expect(result.current.mics.map((m) => m.id)).toEqual(["a", "c"]);

    // The other way round, the earlier one shows until the later one comes.
    act(() => void (older = result.current.refresh()));
    act(() => void (newer = result.current.refresh()));
    await waitFor(() => expect(b.commands().filter((c) => c === "list_microphones")).toHaveLength(5));
    answer(3, [display("2")], [mic("b")]);
    await act(() => older);
    expect(result.current.mics.map((m) => m.id)).toEqual(["b"]);
    answer(4, [display("1")], []);
    await act(() => newer);
    expect([result.current.displayId, result.current.mics]).toEqual(["1", []]);
  });

  it("stores the choices, null as none", async () => {
    bridge();
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    act(() => result.current.chooseDisplay("2"));
    act(() => result.current.chooseMic(null));
    expect([result.current.displayId, result.current.micId]).toEqual(["2", null]);
    expect(localStorage.getItem(STORAGE_KEYS.display)).toBe("2");
    expect(localStorage.getItem(STORAGE_KEYS.mic)).toBe("none");
    act(() => result.current.chooseMic("b"));
    expect(result.current.micId).toBe("b");
    expect(localStorage.getItem(STORAGE_KEYS.mic)).toBe("b");
  });

  it("grant takes the request's answer, or checks again when the request fails", async () => {
    let request: Handler = () => ({ json: refused });
    const b = bridge({ request_permission: (args) => request(args) });
    const { result } = renderHook(() => useDevices(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    await act(() => result.current.grant("microphone"));
    expect(result.current.permissions).toEqual(refused);
    expect(b.calls.find((c) => c.command === "request_permission")?.args).toEqual({ kind: "microphone" });
    request = fail;
    const checks = b.commands().filter((c) => c === "check_permissions").length;
    await act(() => result.current.grant("screen"));
    expect(result.current.permissions).toEqual(granted);
    expect(b.commands().filter((c) => c === "check_permissions")).toHaveLength(checks + 1);
  });

  it("keeps the identities of refresh and refreshPermissions", async () => {
    bridge();
    const { result, rerender } = renderHook(() => useDevices(true));
    const { refresh, refreshPermissions, grant } = result.current;
    await waitFor(() => expect(result.current.loaded).toBe(true));
    rerender();
    expect(result.current.refresh).toBe(refresh);
    expect(result.current.refreshPermissions).toBe(refreshPermissions);
    expect(result.current.grant).toBe(grant);
  });
});
