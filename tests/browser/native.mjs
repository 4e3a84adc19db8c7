// A scripted native side for the page's flows: it answers the bridge from a recorder, an account,
// a pending list and uploads of its own, and emits events only for names the page listens to,
// in the orders and with the delays the program has (an event before the reply it belongs to,
// ticks while recording, progress while uploading). Tests steer it: fail a command once, stop or
// fail the capture from outside, approve a sign-in, ask for a start from the tray, plug
// displays and microphones in and out (`displays`, `mics`).
import { routeBridge } from "./harness.mjs";

export const ACCOUNT = { workspace_name: "Acme", device_name: "Test Laptop" };
export const DISPLAYS = [
  { id: "0", name: "Built-in Display", x: 0, y: 0, width: 1280, height: 800, scale_factor: 1, is_primary: true },
];
export const MICS = [{ id: "sine_source", name: "Sine source" }];
export const GRANTED = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
export const SHORTCUT = {
  accelerator: "CmdOrCtrl+Shift+2",
  label: "Ctrl+Shift+2",
  registered: true,
  pause_accelerator: "CmdOrCtrl+Shift+1",
  pause_label: "Ctrl+Shift+1",
  pause_registered: true,
  tray_shown: true,
};
export const FRONTEND = "http://localhost:25410";

export const ERRORS = {
  busy: { code: "busy", message: "A recording is already starting, running or finishing. Wait a moment." },
  notRecording: { code: "not_recording", message: "Nothing is being recorded." },
  signedOut: { code: "signed_out", message: "Sign in to Vardel to continue." },
  deviceUnavailable: {
    code: "device_unavailable",
    message: "That display or microphone is no longer connected. Pick another one.",
  },
  network: { code: "network", message: "Could not reach Vardel. Check your connection and try again." },
  captureFailed: { code: "capture_failed", message: "The screen capture stopped unexpectedly." },
  diskFull: {
    code: "concat_failed",
    message:
      "The disk is full. Every part of this recording is kept on this computer, and the parts are joined when there is room, before the upload. Free some space, then upload it.",
  },
  otherWorkspace: {
    code: "other_workspace",
    message: "This recording belongs to another workspace than the one you are signed in to.",
  },
  server: { code: "server", message: "Vardel is having trouble right now. Try again shortly." },
  cancelled: { code: "cancelled", message: "The upload was cancelled." },
  browser: { code: "browser", message: "Your browser did not open. Open the address shown yourself." },
  keychainUnavailable: {
    code: "keychain_unavailable",
    message: "The system keychain is not available, so the sign-in cannot be saved.",
  },
};

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const RECORDING_SIZE = 6 * 1024 * 1024;

export class FakeNative {
  /**
   * @param {object} options  account (null: signed out), permissions, recovering, pending,
   *   phase/elapsed (a recording already running when the page loads), tickMs, replyMs,
   *   trayShown (false: no panel shows the tray icon; a test may change it later), displays and
   *   mics (what is plugged in; a test may change them later).
   */
  constructor(options = {}) {
    this.account = options.account === undefined ? ACCOUNT : options.account;
    this.permissions = options.permissions ?? GRANTED;
    this.recovering = options.recovering ?? false;
    this.pending = options.pending ?? [];
    this.phase = options.phase ?? "idle";
    this.elapsed = options.elapsed ?? 0;
    this.tickMs = options.tickMs ?? 1000;
    this.replyMs = options.replyMs ?? 25;
    this.partMs = options.partMs ?? 150;
    this.trayShown = options.trayShown ?? true;
    this.displays = options.displays ?? DISPLAYS;
    this.mics = options.mics ?? MICS;
    this.sessionCounter = 0;
    this.session = this.phase === "idle" ? null : this.newSession();
    this.windowVisible = true;
    this.busy = false;
    this.listening = new Set();
    this.log = []; // { kind: "call" | "reply" | "event", name, data, at }
    this.failures = new Map(); // command -> [AppError, ...] answered once each, in order
    this.holds = new Map(); // command -> promise the reply waits for
    this.uploads = new Map(); // id -> { cancelled }
    this.stopReplyFirst = false;
    this.uploadFailures = []; // AppErrors the next uploads end with, after some progress
    this.gates = new Map(); // name -> { promise, release }, see `gate`
    this.ticker = null;
    this.page = null;
  }

  newSession() {
    this.sessionCounter += 1;
    return `sess-${this.sessionCounter}`;
  }

  /** Routes the page's bridge here; call before the page loads. */
  async attach(page) {
    this.page = page;
    const handlers = {};
    for (const name of Object.getOwnPropertyNames(FakeNative.prototype)) {
      if (!name.startsWith("cmd_")) continue;
      const command = name.slice(4);
      handlers[command] = (args) => this.answer(command, args);
    }
    handlers["plugin:event|listen"] = async (args) => {
      this.listening.add(args.event);
      await sleep(this.replyMs);
      return { json: this.listening.size };
    };
    this.calls = await routeBridge(page, handlers);
    if (this.phase === "recording") this.startTicks();
  }

  note(kind, name, data) {
    this.log.push({ kind, name, data, at: Date.now() });
  }

  async answer(command, args) {
    this.note("call", command, args);
    await sleep(this.replyMs);
    if (this.holds.has(command)) await this.holds.get(command);
    const queued = this.failures.get(command);
    let reply;
    if (queued && queued.length > 0) {
      reply = { status: 400, json: queued.shift() };
    } else {
      try {
        reply = { json: await this[`cmd_${command}`](args) };
      } catch (error) {
        if (!error || typeof error.code !== "string") throw error;
        reply = { status: 400, json: { code: error.code, message: error.message } };
      }
    }
    this.note("reply", command, reply);
    return reply;
  }

  /** Emits an event the way the program does: only to a page that listens to it. */
  async emit(name, payload = null) {
    if (!this.listening.has(name) || !this.page || this.page.isClosed()) return;
    this.note("event", name, payload);
    await this.page
      .evaluate(([n, p]) => window.__vardelEvent?.(n, p), [name, JSON.stringify(payload)])
      .catch(() => {});
  }

  /** The next calls of `command` fail with these errors, one each. */
  fail(command, ...errors) {
    this.failures.set(command, [...(this.failures.get(command) ?? []), ...errors]);
  }

  /** Holds the replies of `command` until the returned function is called. */
  hold(command) {
    let release;
    this.holds.set(command, new Promise((done) => (release = done)));
    return () => {
      this.holds.delete(command);
      release();
    };
  }

  /**
   * Closes a gate: work of the native side that passes `name` ("stop": the engine's stop;
   * "start-reply": the reply of a start that is already recording; "upload-part-2": an upload
   * after its second part) waits there until the returned function is called.
   */
  gate(name) {
    let release;
    const promise = new Promise((done) => (release = done));
    this.gates.set(name, { promise });
    return () => {
      this.gates.delete(name);
      release();
    };
  }

  async pass(name) {
    const gate = this.gates.get(name);
    if (gate) await gate.promise;
  }

  calledWith(command) {
    return this.log.filter((e) => e.kind === "call" && e.name === command).map((e) => e.data);
  }

  events(name) {
    return this.log.filter((e) => e.kind === "event" && (name === undefined || e.name === name));
  }

  /** The busy flags the page sent, in order. */
  busyFlags() {
    return this.calledWith("set_ui_busy").map((a) => a.busy);
  }

  /** Waits until `predicate` holds, checking whenever the native side did something. */
  async until(predicate, what = "the condition", timeout = 15000) {
    const end = Date.now() + timeout;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(20);
    }
  }

  status() {
    return {
      phase: this.phase,
      session_id: this.session,
      file_path: this.session ? this.filePath(this.session) : null,
      elapsed_ms: this.elapsed,
      size_warning: false,
      recovering: this.recovering,
    };
  }

  filePath(session) {
    return `/home/user/.local/share/io.vardel.recorder/recordings/vardel-${session}.mp4`;
  }

  stoppedRecording() {
    return {
      session_id: this.session,
      file_path: this.filePath(this.session),
      duration_ms: this.elapsed,
      size_bytes: RECORDING_SIZE,
      content_type: "video/mp4",
    };
  }

  pendingEntry(recording, extra = {}) {
    return {
      id: recording.session_id,
      session_id: recording.session_id,
      file_path: recording.file_path,
      file_name: recording.file_path.split("/").pop(),
      content_type: recording.content_type,
      size_bytes: recording.size_bytes,
      duration_ms: recording.duration_ms,
      created_at: "2026-12-16T10:00:00Z",
      click_data: true,
      uploading: false,
      code: null,
      ...extra,
    };
  }

  startTicks() {
    this.stopTicks();
    this.ticker = setInterval(() => {
      this.elapsed += this.tickMs;
      void this.emit("recording://tick", { elapsed_ms: this.elapsed });
    }, this.tickMs);
  }

  stopTicks() {
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
  }

  close() {
    this.stopTicks();
  }

  /** The engine's stop: finish FFmpeg, join, send the clock data, keep the recording pending. */
  async recorderStop() {
    if (this.phase === "idle") throw ERRORS.notRecording;
    if (this.phase === "starting" || this.phase === "stopping") throw ERRORS.busy;
    this.phase = "stopping";
    this.stopTicks();
    await sleep(300);
    await this.pass("stop");
    const recording = this.stoppedRecording();
    this.pending.unshift(this.pendingEntry(recording));
    this.phase = "idle";
    this.session = null;
    return recording;
  }

  // ---- Steering from the test: what happens outside the page ---------------------------

  /** Waits until the page listens to `name`, as a person acts only on what the page shows. */
  listened(name) {
    return this.until(() => this.listening.has(name), `the page to listen to ${name}`);
  }

  /** The person approves the sign-in in the browser. */
  async approveSignIn() {
    await this.listened("auth://signed-in");
    this.account = ACCOUNT;
    await this.emit("auth://signed-in", { workspace_name: ACCOUNT.workspace_name });
  }

  /** Start/stop from the tray or the shortcut. */
  async startOrStopFromTray() {
    await this.listened("app://start-requested");
    if (this.phase === "idle") {
      if (!this.busy) this.windowVisible = true;
      await this.emit("app://start-requested", null);
    } else if (this.phase === "recording" || this.phase === "paused") {
      try {
        const recording = await this.recorderStop();
        await this.emit("recording://stopped", recording);
      } catch (error) {
        if (error.code !== "busy" && error.code !== "not_recording") await this.emit("recording://stop-failed", error);
      }
      this.windowVisible = true;
    }
  }

  /** FFmpeg exits by itself mid-recording; what it wrote so far is kept when `kept`. */
  async captureFails({ kept = true, message = ERRORS.captureFailed.message } = {}) {
    await this.listened("recording://failed");
    this.stopTicks();
    const recording = kept ? this.stoppedRecording() : null;
    if (recording) this.pending.unshift(this.pendingEntry(recording));
    this.phase = "idle";
    this.session = null;
    this.windowVisible = true;
    await this.emit("recording://failed", { code: "capture_failed", message, recording });
  }

  /** Start-up recovery of earlier recordings ends. */
  async finishRecovery() {
    this.recovering = false;
    await this.emit("recording://recovered", null);
  }

  // ---- Commands ------------------------------------------------------------------------

  cmd_update_status() {
    return { current_version: "0.2.2", state: "idle" };
  }
  cmd_shortcut_status() {
    return { ...SHORTCUT, tray_shown: this.trayShown };
  }
  cmd_recording_status() {
    return this.status();
  }
  cmd_current_account() {
    return this.account;
  }
  cmd_sign_in_start() {
    return { user_code: "WXYZ-2345", connect_url: `${FRONTEND}/desktop/connect?code=WXYZ-2345`, browser_opened: true };
  }
  cmd_sign_in_cancel() {
    return null;
  }
  cmd_reopen_sign_in() {
    return null;
  }
  cmd_sign_out() {
    this.account = null;
    return null;
  }
  cmd_list_displays() {
    return this.displays;
  }
  cmd_list_microphones() {
    return this.mics;
  }
  cmd_check_permissions() {
    return this.permissions;
  }
  cmd_request_permission({ kind }) {
    this.permissions = { ...this.permissions, [kind]: "granted" };
    return this.permissions;
  }
  cmd_open_permission_settings() {
    return null;
  }
  cmd_relaunch_app() {
    return null;
  }
  cmd_set_ui_busy({ busy }) {
    this.busy = busy;
    return null;
  }
  cmd_hide_main_window() {
    this.windowVisible = false;
    return null;
  }
  cmd_show_main_window() {
    this.windowVisible = true;
    return null;
  }
  cmd_open_project() {
    return null;
  }
  cmd_reveal_recording() {
    return null;
  }
  cmd_list_pending() {
    return this.pending.map((entry) => ({ ...entry, uploading: this.uploads.has(entry.id) }));
  }

  async cmd_start_recording({ displayId, micId }) {
    if (this.recovering) throw { code: "busy", message: "Vardel Recorder is still getting ready. Try again in a moment." };
    if (this.phase !== "idle") throw ERRORS.busy;
    if (!this.account) throw ERRORS.signedOut;
    // The start looks the devices up again, in what is plugged in now.
    const listed = (list, id) => list.some((device) => device.id === id);
    if (!listed(this.displays, displayId) || (micId !== null && !listed(this.mics, micId))) throw ERRORS.deviceUnavailable;
    this.phase = "starting";
    this.session = this.newSession();
    this.elapsed = 0;
    // The session at the backend, FFmpeg's first progress report.
    await sleep(200);
    this.phase = "recording";
    this.startTicks();
    await this.pass("start-reply");
    return { session_id: this.session, file_path: this.filePath(this.session) };
  }

  async cmd_pause_recording() {
    if (this.phase === "idle") throw ERRORS.notRecording;
    if (this.phase !== "recording") throw ERRORS.busy;
    this.stopTicks();
    await sleep(100);
    this.phase = "paused";
    this.windowVisible = true;
    await this.emit("recording://paused", { elapsed_ms: this.elapsed });
    return null;
  }

  async cmd_resume_recording() {
    if (this.phase === "idle") throw ERRORS.notRecording;
    if (this.phase !== "paused") throw ERRORS.busy;
    this.windowVisible = false;
    await sleep(300);
    this.phase = "recording";
    this.startTicks();
    await this.emit("recording://resumed", { elapsed_ms: this.elapsed });
    return null;
  }

  async cmd_stop_recording() {
    const recording = await this.recorderStop();
    if (this.stopReplyFirst) {
      // The event comes after the reply has reached the page.
      setTimeout(() => void this.emit("recording://stopped", recording), 150);
    } else {
      await this.emit("recording://stopped", recording);
    }
    return recording;
  }

  async cmd_cancel_recording() {
    if (this.phase === "idle") throw ERRORS.notRecording;
    if (this.phase === "starting" || this.phase === "stopping") throw ERRORS.busy;
    this.phase = "stopping";
    this.stopTicks();
    await sleep(150);
    this.phase = "idle";
    this.session = null;
    return null;
  }

  cmd_upload_recording({ sessionId }) {
    return this.runUpload(sessionId, sessionId);
  }
  cmd_retry_pending({ id }) {
    return this.runUpload(id, id);
  }
  cmd_upload_as_new({ id }) {
    return this.runUpload(id, this.newSession());
  }

  cmd_cancel_upload({ id }) {
    const upload = this.uploads.get(id);
    if (!upload) throw { code: "not_found", message: "Vardel could not find that." };
    upload.cancelled = true;
    return null;
  }

  cmd_discard_pending({ id }) {
    if (this.uploads.has(id)) throw { code: "upload_in_progress", message: "This recording is being uploaded." };
    this.pending = this.pending.filter((entry) => entry.id !== id);
    return null;
  }

  /** Claims the file, sends it in parts with progress, then reports the outcome before replying. */
  async runUpload(id, sessionForProject) {
    const entry = this.pending.find((e) => e.id === id);
    if (!entry) throw { code: "not_found", message: "Vardel could not find that." };
    if (this.uploads.has(id)) throw { code: "upload_in_progress", message: "This recording is being uploaded." };
    const upload = { cancelled: false };
    this.uploads.set(id, upload);
    const total = entry.size_bytes;
    const failure = this.uploadFailures.shift();
    const parts = 4;
    let outcome = null;
    for (let part = 1; part <= parts; part++) {
      await sleep(this.partMs);
      if (upload.cancelled) {
        outcome = ERRORS.cancelled;
        break;
      }
      if (failure && part === 3) {
        outcome = failure;
        break;
      }
      await this.emit("upload://progress", {
        id,
        session_id: entry.session_id,
        sent_bytes: Math.round((total * part) / parts),
        total_bytes: total,
      });
      await this.pass(`upload-part-${part}`);
    }
    this.uploads.delete(id);
    if (outcome) {
      await this.emit("upload://failed", { id, session_id: entry.session_id, ...outcome });
      throw outcome;
    }
    this.pending = this.pending.filter((e) => e.id !== id);
    const result = {
      id,
      session_id: sessionForProject,
      project_id: `proj-${sessionForProject}`,
      project_url: `${FRONTEND}/projects/proj-${sessionForProject}`,
      file_path: entry.file_path,
    };
    await this.emit("upload://done", result);
    return result;
  }
}
