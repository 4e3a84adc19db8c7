// The App against a fake native side in the page's own test environment: the rules that the
// browser flows do not reach easily (answers racing events, refusals that show nothing, the
// macOS-only parts, the header's choices).
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { ThemeProvider } from "./hooks/useTheme";
import type { Permissions, RecordingStatus } from "./lib/api";
import { deferred, fakeBridge, type Handler, type Reply } from "./test/fakeBridge";

// The App makes a dozen bridge calls before it settles; a loaded machine may take a while.
configure({ asyncUtilTimeout: 10_000 });

const account = { workspace_name: "Acme", device_name: "Laptop" };
const granted: Permissions = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
const status = (extra: Partial<RecordingStatus> = {}): RecordingStatus => ({
  phase: "idle",
  session_id: null,
  file_path: null,
  elapsed_ms: 0,
  size_warning: false,
  recovering: false,
  ...extra,
});
/** One recording not uploaded yet, as `list_pending` lists it. */
const PENDING_ENTRY = {
  id: "s1",
  session_id: "s1",
  file_path: "/r/vardel-1.mp4",
  file_name: "vardel-1.mp4",
  content_type: "video/mp4",
  size_bytes: 1000,
  duration_ms: 1000,
  created_at: "2026-12-16T10:00:00Z",
  click_data: true,
  uploading: false,
  code: null,
};
const fail = (code: string, message: string): Reply => ({ status: 400, json: { code, message } });
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";

function mount(handlers: Record<string, Handler> = {}) {
  const bridge = fakeBridge({
    recording_status: () => ({ json: status() }),
    shortcut_status: () => ({ json: null }),
    current_account: () => ({ json: account }),
    list_displays: () => ({
      json: [{ id: "0", name: "Screen", x: 0, y: 0, width: 1280, height: 800, scale_factor: 1, is_primary: true }],
    }),
    list_microphones: () => ({ json: [] }),
    check_permissions: () => ({ json: granted }),
    list_pending: () => ({ json: [] }),
    update_status: () => ({ json: { current_version: "0.2.2", state: "idle" } }),
    set_ui_busy: () => ({ json: null }),
    ...handlers,
  });
  render(
    <ThemeProvider>
      <App />
    </ThemeProvider>,
  );
  const count = (command: string) => bridge.commands().filter((c) => c === command).length;
  /** Resolves once the App's 16 subscriptions (and the updater's) have been answered. */
  const listening = () => waitFor(() => expect(count("plugin:event|listen")).toBeGreaterThanOrEqual(17));
  return { bridge, count, listening };
}

const home = () => screen.findByRole("button", { name: /Start recording/ });

describe("App start-up", () => {
  it("keeps a state that an event set while the account was being read", async () => {
    const answer = deferred<Reply>();
    const { bridge, listening } = mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1", elapsed_ms: 5000 }) }),
      current_account: () => answer.promise,
    });
    await listening();
    act(() => bridge.emit("recording://failed", { code: "capture_failed", message: "The capture stopped.", recording: null }));
    await screen.findByText("Recording stopped unexpectedly");
    answer.resolve({ json: account });
    await flush();
    expect(screen.getByText("Recording stopped unexpectedly")).not.toBeNull();
  });

  it("rebuilds a paused recording with its time, size warning and pause shortcut", async () => {
    mount({
      recording_status: () => ({ json: status({ phase: "paused", session_id: "s1", elapsed_ms: 65_000, size_warning: true }) }),
      shortcut_status: () => ({
        json: {
          accelerator: "CmdOrCtrl+Shift+2",
          label: "Ctrl+Shift+2",
          registered: true,
          pause_accelerator: "CmdOrCtrl+Shift+1",
          pause_label: "Ctrl+Shift+1",
          pause_registered: false,
        },
      }),
    });
    expect((await screen.findByRole("timer", { name: "Recorded so far" })).textContent).toBe("01:05");
    expect(screen.getByText("Approaching the upload limit (500 MB)")).not.toBeNull();
    expect(screen.getByText("Pause shortcut unavailable")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Menu" })).toBeNull();
  });

  it("lets a start through once recovery is seen over: by the event, after the subscriptions, on focus", async () => {
    for (const how of ["event", "subscriptions", "focus"] as const) {
      let recovering = true;
      const { bridge, count, listening } = mount({
        recording_status: () => ({ json: status({ recovering: how === "subscriptions" ? count("recording_status") < 2 : recovering }) }),
      });
      await listening();
      if (how !== "subscriptions") {
        expect(((await screen.findByRole("button", { name: /Getting ready…/ })) as HTMLButtonElement).disabled).toBe(true);
        recovering = false;
        if (how === "event") act(() => bridge.emit("recording://recovered", null));
        else act(() => void window.dispatchEvent(new Event("focus")));
      }
      await waitFor(() => expect(button(/Start recording/).disabled).toBe(false));
      await waitFor(() => expect(count("list_pending")).toBeGreaterThanOrEqual(2));
      cleanup();
    }
  });
});

describe("App start-up waiting on the keyring", () => {
  it("says the keyring's dialog waits instead of a bare spinner, and names the keyring when it fails", async () => {
    const answer = deferred<Reply>();
    const { bridge, listening } = mount({ current_account: () => answer.promise });
    await listening();
    expect(screen.getByRole("status").textContent).toBe("Loading");
    act(() => bridge.emit("auth://keyring-prompt", { open: true }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Unlock your keyring to continue");
    act(() => bridge.emit("auth://keyring-prompt", { open: false }));
    expect(screen.getByRole("status").textContent).toBe("Loading");
    answer.resolve(fail("keychain_unavailable", "The system keychain is not available, so the sign-in cannot be saved."));
    expect((await screen.findByRole("heading", { level: 1 })).textContent).toBe("Can't open the keyring");
    expect(screen.queryByText(/Can't reach Vardel/)).toBeNull();
    expect(screen.queryByText(/cannot be saved/)).toBeNull();
    expect(screen.getByText(/keeps your sign-in in the system keyring/)).not.toBeNull();
    expect(button("Try again")).not.toBeNull();
  });
});

describe("App countdown", () => {
  it("counts 3, 2, 1 a second each, hides the window at 3 s and starts 300 ms after its answer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const { bridge, count } = mount({ hide_main_window: () => ({ json: null }), start_recording: () => ({ json: null }) });
      const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      for (let i = 0; i < 50 && !screen.queryByRole("button", { name: /Start recording/ })?.matches(":enabled"); i++) await advance(0);
      fireEvent.click(button(/Start recording/));
      const shown = () => screen.getByText("Recording starts in").nextElementSibling?.textContent;
      expect(shown()).toBe("3");
      await advance(999);
      expect(shown()).toBe("3");
      await advance(1);
      expect(shown()).toBe("2");
      await advance(1000);
      expect(shown()).toBe("1");
      await advance(999);
      expect(count("hide_main_window")).toBe(0);
      await advance(1);
      expect(count("hide_main_window")).toBe(1);
      expect(screen.getByText("Starting the recording…")).not.toBeNull();
      await advance(299);
      expect(count("start_recording")).toBe(0);
      await advance(1);
      expect(count("start_recording")).toBe(1);
      expect(bridge.commands().filter((c) => c === "hide_main_window" || c === "start_recording")).toEqual([
        "hide_main_window",
        "start_recording",
      ]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("App events during a recording", () => {
  it("shows the recording's notices, a failed resume, and carries them to the upload", async () => {
    const upload = deferred<Reply>();
    const stopped = { session_id: "s1", file_path: "/r/1.mp4", duration_ms: 1, size_bytes: 10, content_type: "video/mp4" };
    const { bridge, count, listening } = mount({
      recording_status: () => ({ json: status({ phase: "starting", session_id: "s1" }) }),
      upload_recording: () => upload.promise,
    });
    await listening();
    await screen.findByText("Starting the recording…");
    act(() => bridge.emit("recording://tick", { elapsed_ms: 2000 }));
    expect(screen.getByRole("timer", { name: "Elapsed time" }).textContent).toBe("00:02");
    act(() => {
      bridge.emit("recording://clicks-unavailable", null);
      bridge.emit("recording://size-warning", { size_bytes: 471_859_200, limit_bytes: 524_288_000 });
      bridge.emit("recording://pause-shortcut-unavailable", null);
    });
    for (const text of [
      "Clicks aren't being tracked, so Vardel can't suggest zooms for this recording.",
      "Approaching the upload limit (500 MB)",
      "Pause shortcut unavailable",
    ]) {
      expect(screen.getByText(text)).not.toBeNull();
    }
    act(() => bridge.emit("recording://paused", { elapsed_ms: 3000 }));
    act(() => bridge.emit("recording://resume-failed", { code: "device_unavailable", message: "That display is gone." }));
    expect(screen.getByRole("alert").textContent).toBe("That display is gone.");
    expect(screen.getByRole("timer", { name: "Recorded so far" }).textContent).toBe("00:03");

    // The tray's stop at the size limit: the upload knows why it stopped and what it lacks.
    act(() => {
      bridge.emit("recording://auto-stopped", { reason: "size_limit" });
      bridge.emit("recording://stopped", stopped);
    });
    await screen.findByRole("heading", { name: "Uploading" });
    expect(screen.getByText("Recording stopped at the upload limit (500 MB)")).not.toBeNull();
    expect(screen.getByText(/Clicks aren't being tracked/)).not.toBeNull();
    act(() => bridge.emit("upload://progress", { id: "other", session_id: null, sent_bytes: 9, total_bytes: 10 }));
    act(() => bridge.emit("upload://progress", { id: "s1", session_id: "s1", sent_bytes: 5, total_bytes: 10 }));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    // The same stop seen again starts no second upload.
    act(() => bridge.emit("recording://stopped", stopped));
    await flush();
    expect(count("upload_recording")).toBe(1);
  });

  it("shows a stop that failed from the tray on the home screen, from any state", async () => {
    const { bridge, listening } = mount({ recording_status: () => ({ json: status({ phase: "paused", session_id: "s1" }) }) });
    await listening();
    await screen.findByRole("timer", { name: "Recorded so far" });
    act(() => bridge.emit("recording://stop-failed", { code: "concat_failed", message: "The parts could not be joined." }));
    expect((await screen.findByRole("alert")).textContent).toBe("The parts could not be joined.");
    await home();
  });
});

describe("App actions that show nothing or little", () => {
  it("goes home without a message when the stop finds nothing recording", async () => {
    mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }),
      stop_recording: () => fail("not_recording", "Nothing is being recorded."),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    await home();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["busy", null],
    ["capture_failed", "Could not pause."],
  ])("shows a failed pause (%s) on the recording screen unless the native side is busy", async (code, shown) => {
    const { count } = mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }),
      pause_recording: () => fail(code, "Could not pause."),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Pause recording" }));
    await waitFor(() => expect(count("pause_recording")).toBe(1));
    await waitFor(() => expect(button("Pause recording").disabled).toBe(false));
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(shown);
    expect(screen.getByRole("timer", { name: "Elapsed time" })).not.toBeNull();
  });

  it("ignores a start request while signed out or recording", async () => {
    for (const running of [false, true]) {
      const { bridge, listening } = mount(
        running
          ? { recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }) }
          : { current_account: () => ({ json: null }) },
      );
      await listening();
      const shown = running ? "Stop recording" : "Sign in";
      await screen.findByRole("button", { name: shown });
      act(() => bridge.emit("app://start-requested", null));
      await flush();
      expect(screen.queryByText("Recording starts in")).toBeNull();
      expect(button(shown)).not.toBeNull();
      cleanup();
    }
  });

  it("shows a failed cancel of the upload on the upload screen and keeps uploading", async () => {
    const upload = deferred<Reply>();
    mount({
      list_pending: () => ({ json: [PENDING_ENTRY] }),
      retry_pending: () => upload.promise,
      cancel_upload: () => fail("not_found", "Vardel could not find that."),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^Upload recording from/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel upload" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Vardel could not find that.");
    expect(screen.getByRole("heading", { name: "Uploading" })).not.toBeNull();
    upload.resolve(fail("cancelled", "The upload was cancelled."));
    await home();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reloads the pending list for an upload it does not drive, not for its own", async () => {
    const upload = deferred<Reply>();
    const { bridge, count, listening } = mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }),
      stop_recording: () => ({
        json: { session_id: "s1", file_path: "/r/1.mp4", duration_ms: 1, size_bytes: 10, content_type: "video/mp4" },
      }),
      upload_recording: () => upload.promise,
    });
    await listening();
    fireEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    await screen.findByRole("heading", { name: "Uploading" });
    const before = count("list_pending");
    act(() => bridge.emit("upload://done", { id: "s1" }));
    await flush();
    expect(count("list_pending")).toBe(before);
    act(() => bridge.emit("upload://failed", { id: "other", code: "network", message: "x" }));
    await waitFor(() => expect(count("list_pending")).toBe(before + 1));
    upload.resolve({ json: { id: "s1", session_id: "s1", project_id: "p", project_url: "http://localhost:25410/projects/p", file_path: "/r/1.mp4" } });
    await screen.findByText("Uploaded to Vardel");
  });
});

describe("App account", () => {
  it("falls back to the signed-in workspace when the account cannot be read after sign-in", async () => {
    let signedIn = false;
    const { bridge, listening } = mount({
      current_account: () => (signedIn ? fail("network", "Could not reach Vardel.") : { json: null }),
    });
    await listening();
    await screen.findByRole("button", { name: "Sign in" });
    // The App's 16 and the keyring prompt's, the updater's, and the sign-in screen's 4.
    await waitFor(() => expect(bridge.commands().filter((c) => c === "plugin:event|listen").length).toBe(22));
    signedIn = true;
    act(() => bridge.emit("auth://signed-in", { workspace_name: "Globex" }));
    await home();
    expect(screen.getByText("Globex")).not.toBeNull();
    fireEvent.keyDown(button("Menu"), { key: "Enter" });
    expect(screen.queryByText(/Signed in on/)).toBeNull();
  });

  it("shows a failed sign-out as the home screen's notice", async () => {
    mount({ sign_out: () => fail("keychain_unavailable", "The system keychain is not available, so the sign-in cannot be saved.") });
    await home();
    fireEvent.keyDown(button("Menu"), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Sign out" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(/keychain is not available/);
    expect(button(/Start recording/)).not.toBeNull();
  });
});

describe("App sign-out failing away from home", () => {
  const KEYCHAIN = "The system keychain is not available, so the sign-in cannot be saved.";
  const uploaded = { id: "s1", session_id: "s1", project_id: "p", project_url: "http://localhost:25410/projects/p", file_path: "/r/1.mp4" };
  const uploadPending = async () => {
    fireEvent.click(await screen.findByRole("button", { name: /^Upload recording from/ }));
  };

  it.each([
    ["done", "Uploaded to Vardel", { retry_pending: () => ({ json: uploaded }) }, uploadPending, "New recording"],
    ["upload failed", "Upload didn't finish", { retry_pending: () => fail("server", "Vardel is having trouble.") }, uploadPending, "Back"],
    [
      "recording failed",
      "Recording stopped unexpectedly",
      {},
      async (bridge: ReturnType<typeof fakeBridge>) =>
        act(() => bridge.emit("recording://failed", { code: "capture_failed", message: "The capture stopped.", recording: null })),
      "Back",
    ],
  ] as const)("shows it on the %s screen, and not after leaving it", async (_, title, handlers, reach, leave) => {
    const { bridge, listening } = mount({
      list_pending: () => ({ json: [PENDING_ENTRY] }),
      sign_out: () => fail("keychain_unavailable", KEYCHAIN),
      ...handlers,
    });
    await listening();
    await home();
    await reach(bridge);
    await screen.findByRole("heading", { name: title });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.keyDown(button("Menu"), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Sign out" }));
    expect((await screen.findByRole("alert")).textContent).toBe(KEYCHAIN);
    expect(screen.getByRole("heading", { name: title })).not.toBeNull();
    fireEvent.click(button(leave));
    await home();
    expect(screen.queryByText(KEYCHAIN)).toBeNull();
  });
});

describe("App permissions and header", () => {
  it.each([
    ["macOS", MAC, true],
    ["elsewhere", "Mozilla/5.0 (X11; Linux x86_64)", false],
  ])("on %s, an unanswered microphone opens the set-up on the first run only", async (_, agent, mac) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    mount({ check_permissions: () => ({ json: { ...granted, microphone: "unknown" } }) });
    if (mac) {
      fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
      expect(localStorage.getItem("vardel-recorder-permissions-setup")).toBe("done");
    }
    await home();
    fireEvent.keyDown(button("Menu"), { key: "Enter" });
    const menu = await screen.findByRole("menu");
    expect(within(menu).queryByRole("menuitem", { name: "Permissions" }) !== null).toBe(mac);
    if (mac) {
      fireEvent.click(within(menu).getByRole("menuitem", { name: "Permissions" }));
      await screen.findByRole("button", { name: "Done" });
    }
  });

  it.each([
    ["disabled", false],
    ["idle", true],
  ])("offers the update check only with a known status that is not disabled (%s)", async (state, offered) => {
    mount({ update_status: () => ({ json: { current_version: "0.2.2", state } }) });
    await home();
    fireEvent.keyDown(button("Menu"), { key: "Enter" });
    const menu = await screen.findByRole("menu");
    expect(within(menu).queryByRole("menuitem", { name: "Check for updates…" }) !== null).toBe(offered);
    expect(within(menu).getByText("Version 0.2.2 · Beta")).not.toBeNull();
  });

  it("holds a ready update's restart while recording", async () => {
    mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }),
      update_status: () => ({ json: { current_version: "0.2.2", state: "ready", version: "0.3.0" } }),
    });
    await screen.findByText("Restart after the recording or upload finishes.");
    expect(button("Restart").disabled).toBe(true);
  });
});

describe("App device lists", () => {
  const mic = (id: string) => ({ id, name: `Mic ${id}` });
  const screenOf = (id: string) => ({ id, name: `Screen ${id}`, x: 0, y: 0, width: 1280, height: 800, scale_factor: 1, is_primary: id === "0" });
  const chosen = (name: "Screen" | "Microphone") => screen.getByRole("combobox", { name }).textContent;
  const shows = (name: "Screen" | "Microphone", text: string) => waitFor(() => expect(chosen(name)).toBe(text));
  const focus = () => act(() => void window.dispatchEvent(new Event("focus")));
  const visibility = () => act(() => void document.dispatchEvent(new Event("visibilitychange")));

  it.each([
    ["focus", focus],
    ["visibility", visibility],
  ])("follows devices unplugged and plugged in while the window was away (%s)", async (_, comeForward) => {
    // The person chose a headset and a second screen earlier; the screen is not plugged in now.
    localStorage.setItem("vardel-recorder-mic", "c");
    localStorage.setItem("vardel-recorder-display", "1");
    let mics = [mic("a"), mic("c")];
    let displays = [screenOf("0")];
    mount({ list_microphones: () => ({ json: mics }), list_displays: () => ({ json: displays }) });
    await home();
    await shows("Microphone", "Mic c");
    // No other screen stands in for the chosen one unasked.
    expect(chosen("Screen")).toBe("1 · not connected");

    // The headset is pulled out and the screen plugged in.
    mics = [mic("a")];
    displays = [screenOf("0"), screenOf("1")];
    comeForward();
    await shows("Microphone", "Mic c · not connected");
    await shows("Screen", "Screen 1 · 1280 × 800");
    expect(localStorage.getItem("vardel-recorder-mic")).toBe("c");

    // The headset comes back: the stored choice returns with it.
    mics = [mic("a"), mic("c")];
    comeForward();
    await shows("Microphone", "Mic c");
  });

  it("reads the lists again after a start that the display's change refused", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      let displays = [screenOf("0")];
      const { count } = mount({
        list_displays: () => ({ json: displays }),
        hide_main_window: () => ({ json: null }),
        show_main_window: () => ({ json: null }),
        start_recording: () => fail("capture_failed", "The display changed, so the recording could not start. Pick the display again."),
      });
      const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      for (let i = 0; i < 50 && !screen.queryByRole("button", { name: /Start recording/ })?.matches(":enabled"); i++) await advance(0);
      expect(count("list_displays")).toBe(1);
      displays = [{ ...screenOf("0"), width: 1024, height: 600 }];
      fireEvent.click(button(/Start recording/));
      await advance(3300);
      for (let i = 0; i < 50 && count("list_displays") < 2; i++) await advance(0);
      expect(count("list_displays")).toBe(2);
      expect(screen.getByRole("alert").textContent).toBe("The display changed, so the recording could not start. Pick the display again.");
      for (let i = 0; i < 50 && chosen("Screen") !== "Screen 0 · 1024 × 600"; i++) await advance(0);
      expect(chosen("Screen")).toBe("Screen 0 · 1024 × 600");
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks a start from the tray for the devices chosen, even those the last list did not hold", async () => {
    // A headset and a second screen chosen; the window hidden; both pulled out and put back
    // while the page's lists, read at the refused start, still lack them.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      localStorage.setItem("vardel-recorder-mic", "c");
      localStorage.setItem("vardel-recorder-display", "1");
      let mics = [mic("a"), mic("c")];
      let displays = [screenOf("0"), screenOf("1")];
      let plugged = false;
      const { bridge, count } = mount({
        list_microphones: () => ({ json: mics }),
        list_displays: () => ({ json: displays }),
        hide_main_window: () => ({ json: null }),
        show_main_window: () => ({ json: null }),
        start_recording: () =>
          plugged ? { json: null } : fail("device_unavailable", "That display or microphone is no longer connected. Pick another one."),
      });
      const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      for (let i = 0; i < 50 && !screen.queryByRole("button", { name: /Start recording/ })?.matches(":enabled"); i++) await advance(0);
      for (let i = 0; i < 50 && count("plugin:event|listen") < 17; i++) await advance(0);
      mics = [mic("a")];
      displays = [screenOf("0")];
      const startFromMenu = async () => {
        act(() => bridge.emit("app://start-requested", null));
        await advance(3300);
        for (let i = 0; i < 50 && count("start_recording") < starts + 1; i++) await advance(0);
        starts += 1;
      };
      let starts = 0;
      await startFromMenu();
      for (let i = 0; i < 50 && count("list_microphones") < 2; i++) await advance(0);
      for (let i = 0; i < 50 && !screen.queryByRole("alert"); i++) await advance(0);
      expect(screen.getByRole("alert").textContent).toBe("That display or microphone is no longer connected. Pick another one.");
      expect([chosen("Screen"), chosen("Microphone")]).toEqual(["Screen 1 · not connected", "Mic c · not connected"]);

      plugged = true;
      await startFromMenu();
      const args = bridge.calls.filter((c) => c.command === "start_recording").map((c) => c.args);
      expect(args.map((a) => [a?.displayId, a?.micId])).toEqual([
        ["1", "c"],
        ["1", "c"],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads the lists again after a recording failed, and not while one runs or is paused", async () => {
    localStorage.setItem("vardel-recorder-mic", "c");
    let mics = [mic("a"), mic("c")];
    const { bridge, count, listening } = mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s1" }) }),
      list_microphones: () => ({ json: mics }),
    });
    await listening();
    await screen.findByRole("timer", { name: "Elapsed time" });
    await waitFor(() => expect(count("list_microphones")).toBe(1));

    // The headset goes; the recording keeps the devices it started with until it fails.
    mics = [mic("a")];
    focus();
    act(() => bridge.emit("recording://paused", { elapsed_ms: 1000 }));
    await screen.findByRole("timer", { name: "Recorded so far" });
    focus();
    visibility();
    await flush();
    expect([count("list_displays"), count("list_microphones")]).toEqual([1, 1]);

    act(() => bridge.emit("recording://failed", { code: "capture_failed", message: "The microphone stopped working.", recording: null }));
    await screen.findByText("Recording stopped unexpectedly");
    await waitFor(() => expect(count("list_microphones")).toBe(2));
    fireEvent.click(button("Back"));
    await home();
    await shows("Microphone", "Mic c · not connected");
  });
});

describe("App notice of a stop that kept every part", () => {
  const DISK_FULL =
    "The disk is full. Every part of this recording is kept on this computer, and the parts are joined when there is room, before the upload. Free some space, then upload it.";
  // The recording whose stop failed, listed above the one kept from before.
  const KEPT = { ...PENDING_ENTRY, id: "s2", session_id: "s2", created_at: "2026-12-17T10:00:00Z", code: "disk_full" };
  const UPLOADED = { id: "s2", session_id: "s2", project_id: "p", project_url: "http://localhost:25410/projects/p", file_path: "/r/2.mp4" };
  const rows = (verb: string) => screen.getAllByRole("button", { name: new RegExp(`^${verb} recording from`) }) as HTMLButtonElement[];
  const click = async (name: string) => fireEvent.click(await screen.findByRole("button", { name }));
  const deleteRow = async (index: number) => {
    fireEvent.click(rows("Discard")[index]);
    fireEvent.click(await screen.findByRole("button", { name: /^Delete recording from/ }));
  };

  it.each([
    ["uploaded from the list", "done", () => click("New recording"), false],
    ["discarded from the list", null, () => deleteRow(0), false],
    [
      "discarded after its upload failed",
      "other_workspace",
      async () => {
        await click("Discard");
        await click("Delete");
      },
      false,
    ],
    ["still pending after its upload failed", "server", () => click("Back"), true],
    ["still pending when another recording is discarded", null, () => deleteRow(1), true],
  ] as const)("stands until that recording is gone: %s", async (_, upload, leave, stays) => {
    let list: (typeof PENDING_ENTRY | typeof KEPT)[] = [PENDING_ENTRY];
    const { count } = mount({
      recording_status: () => ({ json: status({ phase: "recording", session_id: "s2" }) }),
      // The stop keeps the recording's parts pending, then says why they are not joined.
      stop_recording: () => {
        list = [KEPT, PENDING_ENTRY];
        return fail("concat_failed", DISK_FULL);
      },
      list_pending: () => ({ json: list }),
      retry_pending: ({ id }) => {
        if (upload !== "done") return fail(upload ?? "unknown", "The upload did not finish.");
        list = list.filter((entry) => entry.id !== id);
        return { json: UPLOADED };
      },
      discard_pending: ({ id }) => {
        list = list.filter((entry) => entry.id !== id);
        return { json: null };
      },
      open_project: () => ({ json: null }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    expect((await screen.findByRole("alert")).textContent).toBe(DISK_FULL);
    await waitFor(() => expect(rows("Upload")).toHaveLength(2));
    if (upload !== null) fireEvent.click(rows("Upload")[0]);
    const listed = count("list_pending");
    await leave();
    await home();
    if (stays) {
      await waitFor(() => expect(count("list_pending")).toBeGreaterThan(listed));
      await flush();
      expect(screen.getByRole("alert").textContent).toBe(DISK_FULL);
    } else {
      await waitFor(() => expect(screen.queryByText(DISK_FULL)).toBeNull());
    }
  });
});
