import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, fakeBridge, type Reply } from "../test/fakeBridge";
import { useUpdates } from "./useUpdates";

const idle = { current_version: "0.2.2", state: "idle" };
const checking = { current_version: "0.2.2", state: "checking" };
const upToDate = { current_version: "0.2.2", state: "up_to_date" };
const ready = { current_version: "0.2.2", state: "ready", version: "0.3.0", notes: null };
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("useUpdates", () => {
  it("takes the first status from update_status", async () => {
    fakeBridge({ update_status: () => ({ json: idle }) });
    const { result } = renderHook(() => useUpdates());
    expect(result.current.update).toBeNull();
    expect(result.current.manual).toBe(false);
    await waitFor(() => expect(result.current.update).toEqual(idle));
  });

  it("lets a status event that arrives first win over the later answer", async () => {
    const answer = deferred<Reply>();
    const bridge = fakeBridge({ update_status: () => answer.promise });
    const { result } = renderHook(() => useUpdates());
    await waitFor(() => expect(bridge.commands()).toContain("update_status"));
    await waitFor(() => expect(bridge.commands()).toContain("plugin:event|listen"));
    await flush();
    act(() => bridge.emit("update://status", ready));
    expect(result.current.update).toEqual(ready);
    answer.resolve({ json: idle });
    await flush();
    expect(result.current.update).toEqual(ready);
    act(() => bridge.emit("update://status", checking));
    expect(result.current.update).toEqual(checking);
  });

  it("drops the answer after unmount and stops listening", async () => {
    const answer = deferred<Reply>();
    const bridge = fakeBridge({ update_status: () => answer.promise });
    const { result, unmount } = renderHook(() => useUpdates());
    await waitFor(() => expect(bridge.commands()).toContain("update_status"));
    unmount();
    answer.resolve({ json: idle });
    await flush();
    expect(result.current.update).toBeNull();
    await waitFor(() => expect(bridge.commands()).toContain("plugin:event|unlisten"));
    const unlisten = bridge.calls.find((c) => c.command === "plugin:event|unlisten");
    expect(unlisten?.args.event).toBe("update://status");
  });

  it("ignores a failing update_status", async () => {
    const bridge = fakeBridge({ update_status: () => ({ status: 400, text: "Command update_status not found" }) });
    const { result } = renderHook(() => useUpdates());
    await waitFor(() => expect(bridge.commands()).toContain("update_status"));
    await flush();
    expect(result.current.update).toBeNull();
  });

  it("check sets manual and takes the check's answer; a failed check changes nothing else", async () => {
    let fail = false;
    fakeBridge({
      update_status: () => ({ json: idle }),
      check_for_update: () => (fail ? { status: 400, json: { code: "network", message: "No." } } : { json: upToDate }),
    });
    const { result } = renderHook(() => useUpdates());
    await waitFor(() => expect(result.current.update).toEqual(idle));
    act(() => result.current.check());
    expect(result.current.manual).toBe(true);
    await waitFor(() => expect(result.current.update).toEqual(upToDate));
    act(() => result.current.dismiss());
    expect(result.current.manual).toBe(false);
    fail = true;
    act(() => result.current.check());
    await flush();
    expect(result.current.manual).toBe(true);
    expect(result.current.update).toEqual(upToDate);
  });

  it("install reports a refusal's message, and the next attempt or dismiss clears it", async () => {
    const refusal = { code: "busy", message: "Finish the recording or upload first, then restart to update." };
    let reply: Reply | Promise<Reply> = { status: 400, json: refusal };
    fakeBridge({ update_status: () => ({ json: ready }), install_update: () => reply });
    const { result } = renderHook(() => useUpdates());
    await waitFor(() => expect(result.current.update).toEqual(ready));
    act(() => result.current.install());
    await waitFor(() => expect(result.current.installError).toBe(refusal.message));
    const held = deferred<Reply>();
    reply = held.promise;
    act(() => result.current.install());
    expect(result.current.installError).toBeNull();
    held.resolve({ status: 400, text: "Command install_update not found" });
    await waitFor(() => expect(result.current.installError).toBe("Something went wrong. Try again."));
    act(() => result.current.dismiss());
    expect(result.current.installError).toBeNull();
  });
});
