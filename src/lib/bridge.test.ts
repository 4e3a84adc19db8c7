import { describe, expect, it } from "vitest";
import { deferred, fakeBridge } from "../test/fakeBridge";
import { api } from "./api";
import { invoke, normalizeError, onEvent, unsubscribe } from "./bridge";

const UNKNOWN = { code: "unknown", message: "Something went wrong. Try again." };

describe("normalizeError", () => {
  it.each([
    ["a refusal text", "missing required key sessionId", UNKNOWN],
    ["null", null, UNKNOWN],
    ["undefined", undefined, UNKNOWN],
    ["a number code", { code: 5, message: "five" }, UNKNOWN],
    ["a number message", { code: "busy", message: 5 }, UNKNOWN],
    ["no message", { code: "busy" }, UNKNOWN],
    ["a page exception", new TypeError("Failed to fetch"), UNKNOWN],
    ["an AppError", { code: "network", message: "Could not reach Vardel." }, { code: "network", message: "Could not reach Vardel." }],
  ])("of %s", (_name, value, expected) => {
    expect(normalizeError(value)).toEqual(expected);
  });

  it("keeps only code and message of an error with further fields", () => {
    const error = normalizeError({ code: "busy", message: "Wait a moment.", id: "s1" });
    expect(Object.keys(error)).toEqual(["code", "message"]);
    expect(error).toEqual({ code: "busy", message: "Wait a moment." });
  });
});

describe("invoke", () => {
  it("posts the argument object to the command's path and resolves with the result", async () => {
    const bridge = fakeBridge({ recording_status: () => ({ json: { phase: "idle" } }) });
    await expect(invoke("recording_status")).resolves.toEqual({ phase: "idle" });
    expect(bridge.calls).toEqual([{ command: "recording_status", args: {} }]);
    const [url, init] = (fetch as unknown as { mock: { calls: [string, RequestInit][] } }).mock.calls[0];
    expect(url).toBe("http://ipc.localhost/recording_status");
    expect(init.method).toBe("POST");
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/json");
  });

  it("encodes a framework command name as one path segment", async () => {
    fakeBridge();
    await invoke("plugin:event|listen", { event: "x" });
    const [url] = (fetch as unknown as { mock: { calls: [string][] } }).mock.calls[0];
    expect(url).toBe("http://ipc.localhost/plugin%3Aevent%7Clisten");
  });

  it("rejects with the AppError object, or with the text of a refusal", async () => {
    fakeBridge({
      stop_recording: () => ({ status: 400, json: { code: "not_recording", message: "Nothing is being recorded." } }),
      upload_recording: () => ({ status: 400, text: "missing required key sessionId" }),
    });
    await expect(invoke("stop_recording")).rejects.toEqual({ code: "not_recording", message: "Nothing is being recorded." });
    await expect(invoke("upload_recording")).rejects.toBe("missing required key sessionId");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });
});

describe("api", () => {
  // Every method, with the exact argument object it must send.
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["signInStart", () => api.signInStart(), "sign_in_start", {}],
    ["signInCancel", () => api.signInCancel(), "sign_in_cancel", {}],
    ["reopenSignIn", () => api.reopenSignIn(), "reopen_sign_in", {}],
    ["currentAccount", () => api.currentAccount(), "current_account", {}],
    ["signOut", () => api.signOut(), "sign_out", {}],
    ["listDisplays", () => api.listDisplays(), "list_displays", {}],
    ["listMicrophones", () => api.listMicrophones(), "list_microphones", {}],
    ["checkPermissions", () => api.checkPermissions(), "check_permissions", {}],
    ["requestPermission", () => api.requestPermission("microphone"), "request_permission", { kind: "microphone" }],
    ["openPermissionSettings", () => api.openPermissionSettings("input_monitoring"), "open_permission_settings", { kind: "input_monitoring" }],
    ["startRecording", () => api.startRecording("1", null, true), "start_recording", { displayId: "1", micId: null, zoomOnTyping: true }],
    ["startRecording with a mic", () => api.startRecording("2", "m1", false), "start_recording", { displayId: "2", micId: "m1", zoomOnTyping: false }],
    ["pauseRecording", () => api.pauseRecording(), "pause_recording", {}],
    ["resumeRecording", () => api.resumeRecording(), "resume_recording", {}],
    ["stopRecording", () => api.stopRecording(), "stop_recording", {}],
    ["cancelRecording", () => api.cancelRecording(), "cancel_recording", {}],
    ["recordingStatus", () => api.recordingStatus(), "recording_status", {}],
    ["uploadRecording", () => api.uploadRecording("s1"), "upload_recording", { sessionId: "s1" }],
    ["retryPending", () => api.retryPending("local:a.webm"), "retry_pending", { id: "local:a.webm" }],
    ["uploadAsNew", () => api.uploadAsNew("s1"), "upload_as_new", { id: "s1" }],
    ["cancelUpload", () => api.cancelUpload("s1"), "cancel_upload", { id: "s1" }],
    ["listPending", () => api.listPending(), "list_pending", {}],
    ["discardPending", () => api.discardPending("s1"), "discard_pending", { id: "s1" }],
    ["revealRecording", () => api.revealRecording("s1"), "reveal_recording", { id: "s1" }],
    ["shortcutStatus", () => api.shortcutStatus(), "shortcut_status", {}],
    ["hideMainWindow", () => api.hideMainWindow(), "hide_main_window", {}],
    ["showMainWindow", () => api.showMainWindow(), "show_main_window", {}],
    ["relaunchApp", () => api.relaunchApp(), "relaunch_app", {}],
    ["openProject", () => api.openProject("http://localhost:25410/projects/p1"), "open_project", { projectUrl: "http://localhost:25410/projects/p1" }],
    ["setUiBusy", () => api.setUiBusy(true), "set_ui_busy", { busy: true }],
    ["updateStatus", () => api.updateStatus(), "update_status", {}],
    ["checkForUpdate", () => api.checkForUpdate(), "check_for_update", {}],
    ["installUpdate", () => api.installUpdate(), "install_update", {}],
  ];

  it.each(cases)("%s sends exactly its argument object", async (_name, call, command, args) => {
    const bridge = fakeBridge({ [command]: () => ({ json: null }) });
    await call();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].command).toBe(command);
    expect(bridge.calls[0].args).toStrictEqual(args);
  });

  it("covers every command the page calls", () => {
    expect(Object.keys(api)).toHaveLength(32);
    expect(new Set(cases.map((c) => c[2])).size).toBe(32);
  });

  it("passes a failure through unchanged, without retrying", async () => {
    const bridge = fakeBridge({ list_pending: () => ({ status: 400, json: { code: "server", message: "Later." } }) });
    await expect(api.listPending()).rejects.toEqual({ code: "server", message: "Later." });
    expect(bridge.commands()).toEqual(["list_pending"]);
  });
});

describe("onEvent", () => {
  it("calls the handler with the payload alone, and stops once unlistened", async () => {
    const bridge = fakeBridge();
    const seen: unknown[] = [];
    const stop = await onEvent("recording://tick", (payload) => seen.push(payload));
    expect(bridge.calls[0]).toEqual({ command: "plugin:event|listen", args: { event: "recording://tick" } });
    bridge.emit("recording://tick", { elapsed_ms: 1000 });
    bridge.emit("recording://recovered", null);
    await stop();
    bridge.emit("recording://tick", { elapsed_ms: 2000 });
    expect(seen).toEqual([{ elapsed_ms: 1000 }]);
    expect(bridge.calls[1]).toEqual({ command: "plugin:event|unlisten", args: { event: "recording://tick", eventId: 1 } });
  });

  it("delivers one event to every handler of its name, and a null payload as null", async () => {
    const bridge = fakeBridge();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await onEvent("recording://recovered", (p) => a.push(p));
    await onEvent("recording://recovered", (p) => b.push(p));
    bridge.emit("recording://recovered", null);
    await stopA();
    bridge.emit("recording://recovered", null);
    expect(a).toEqual([null]);
    expect(b).toEqual([null, null]);
  });

  it("removes the listener when torn down before the registration was answered", async () => {
    const registration = deferred<{ json: number }>();
    const bridge = fakeBridge({ "plugin:event|listen": () => registration.promise });
    const seen: unknown[] = [];
    const pending = onEvent("update://status", (p) => seen.push(p));
    unsubscribe(pending);
    expect(bridge.commands()).toEqual(["plugin:event|listen"]);
    registration.resolve({ json: 7 });
    await pending;
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls[1]).toEqual({ command: "plugin:event|unlisten", args: { event: "update://status", eventId: 7 } });
    bridge.emit("update://status", { state: "idle" });
    expect(seen).toEqual([]);
  });

  it("rejects and keeps no handler when the registration is refused", async () => {
    const bridge = fakeBridge({ "plugin:event|listen": () => ({ status: 400, text: "Command plugin:event|listen not allowed by ACL" }) });
    const seen: unknown[] = [];
    await expect(onEvent("auth://failed", (p) => seen.push(p))).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    bridge.emit("auth://failed", { code: "expired" });
    expect(seen).toEqual([]);
  });
});
