// The page's flows in Chromium on the built page, against a scripted native side that keeps its
// own recorder, account, pending list and uploads. Each step leaves a screenshot in
// test-results/screenshots/flows/<flow>/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, SCREENSHOTS } from "./harness.mjs";
import { ACCOUNT, ERRORS, FakeNative, FRONTEND, MICS } from "./native.mjs";
import { servePage } from "./server.mjs";

let server;
let browser;

before(async () => {
  server = await servePage(resolve("dist"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the page against a fresh native side; `step` keeps a numbered screenshot. `setUp` steers
 * the native side before the page loads.
 */
async function openFlow(name, { native: options = {}, storage = {}, setUp = () => {} } = {}) {
  const page = await browser.context.newPage();
  const native = new FakeNative(options);
  setUp(native);
  await native.attach(page);
  await page.addInitScript((values) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, storage);
  // The page's own timers run on a clock the flow can stop, so the countdown is counted, not raced.
  await page.clock.install();
  const folder = join(SCREENSHOTS, "flows", name);
  mkdirSync(folder, { recursive: true });
  let n = 0;
  const flow = {
    page,
    native,
    step: async (label) => {
      n += 1;
      await page.screenshot({ path: join(folder, `${String(n).padStart(2, "0")}-${label}.png`) });
    },
    close: async () => {
      native.close();
      await page.close();
    },
  };
  await page.goto(`${server.origin}/`);
  return flow;
}

const button = (page, name) => page.getByRole("button", { name, exact: true });
const heading = (page, name) => page.getByRole("heading", { name });
const alert = (page) => page.getByRole("alert");
const count = (native, command) => native.calledWith(command).length;

async function home(flow) {
  await button(flow.page, "Start recording").and(flow.page.locator(":enabled")).waitFor();
}

/**
 * From the home screen through the countdown, each second stepped on the page's clock, to the
 * recording screen (or, when the start fails, to wherever that leads).
 */
async function startRecording(flow, { expectRecording = true } = {}) {
  const { page, native } = flow;
  await home(flow);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const hidden = count(native, "hide_main_window");
  await button(page, "Start recording").click();
  for (const remaining of [3, 2, 1]) {
    await page.getByText(String(remaining), { exact: true }).waitFor();
    await flow.step(`countdown-${remaining}`);
    assert.equal(count(native, "hide_main_window"), hidden, "the window stays until the countdown ends");
    await page.clock.runFor(1000);
  }
  await page.clock.resume();
  if (expectRecording) {
    await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
    await flow.step("recording");
  }
}

/** What holds the focus, for messages: its tag, role and name. */
const describeFocus = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page's body";
    const name = el.getAttribute("aria-label") ?? (el.textContent ?? "").trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[${el.getAttribute("role")}]` : ""} "${name}"`;
  });

/** Waits until `locator` (found anew each time, as screens replace their elements) holds the focus. */
async function focusedOn(page, locator, what) {
  const focused = await locator
    .and(page.locator(":focus"))
    .waitFor({ timeout: 10000 })
    .then(() => true, () => false);
  if (!focused) assert.fail(`focus on ${what}, not on ${await describeFocus(page)}`);
}

/** Presses Tab until `locator` holds the focus (a few presses at most), as a keyboard user would. */
async function tabTo(page, locator, what) {
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    if (await locator.evaluate((el) => document.activeElement === el)) return;
  }
  assert.fail(`Tab never reached ${what}; focus on ${await describeFocus(page)}`);
}

describe("by keyboard alone", () => {
  it("signs in, records, pauses, resumes, stops, uploads and starts over with focus on each new screen", async () => {
    const flow = await openFlow("keyboard", {
      native: { account: null },
      storage: { "vardel-recorder-open-after-upload": "off" },
    });
    const { page, native } = flow;
    const main = page.locator("main");
    const press = (key) => page.keyboard.press(key);
    try {
      await focusedOn(page, heading(page, "Vardel Recorder"), "the sign-in heading");
      await flow.step("sign-in");
      await tabTo(page, button(page, "Sign in"), "Sign in");
      await press("Enter");
      await focusedOn(page, button(page, "Open the sign-in page again"), "the waiting view's first control");
      await flow.step("waiting");
      await native.approveSignIn();

      // The home screen's first control: the display picker once the displays are listed, the
      // microphone picker until then.
      await focusedOn(page, main.getByRole("combobox").first(), "the home screen's first picker");
      await home(flow);
      await flow.step("home");
      await tabTo(page, button(page, "Start recording"), "Start recording");
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await press("Enter");
      await focusedOn(page, button(page, "Cancel"), "the countdown's Cancel");
      await flow.step("countdown");
      for (let i = 0; i < 3; i++) await page.clock.runFor(1000);
      await page.clock.resume();

      await focusedOn(page, button(page, "Stop recording"), "the recording view's Stop");
      await flow.step("recording");
      await tabTo(page, button(page, "Pause recording"), "Pause");
      await press("Enter");
      await focusedOn(page, button(page, "Resume recording"), "the paused view's Resume");
      await flow.step("paused");
      await press("Enter");
      await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
      await focusedOn(page, button(page, "Stop recording"), "the recording view's Stop");

      const releaseStop = native.gate("stop");
      const releaseUpload = native.gate("upload-part-2");
      await press("Enter");
      await focusedOn(page, main.getByRole("status").filter({ hasText: "Finishing the recording…" }), "the finishing view");
      await flow.step("stopping");
      releaseStop();
      await focusedOn(page, heading(page, "Uploading"), "the upload's heading");
      await flow.step("uploading");
      releaseUpload();
      await focusedOn(page, heading(page, "Uploaded to Vardel"), "the done screen's heading");
      await flow.step("done");
      await tabTo(page, button(page, "New recording"), "New recording");
      await press("Enter");
      await focusedOn(page, main.getByRole("combobox", { name: "Screen" }), "the home screen's display picker");
      await flow.step("home-again");
      assert.deepEqual(native.calledWith("upload_recording"), [{ sessionId: "sess-1" }]);
    } finally {
      await flow.close();
    }
  });
});

describe("deleting by keyboard", () => {
  const entry = (id, day) => ({
    id,
    session_id: id,
    file_path: `/home/person/recordings/vardel-${id}.mp4`,
    file_name: `vardel-${id}.mp4`,
    content_type: "video/mp4",
    size_bytes: 1_000_000,
    duration_ms: 60_000,
    created_at: `2026-12-${day}T10:00:00Z`,
    click_data: true,
    uploading: false,
    code: null,
  });

  it("hands the focus to the next row after a delete, and to the screen once the list is gone", async () => {
    const flow = await openFlow("keyboard-delete", { native: { pending: [entry("a", "16"), entry("b", "15")] } });
    const { page, native } = flow;
    const main = page.locator("main");
    const rows = main.getByRole("listitem");
    const deleteRow = async (what) => {
      await tabTo(page, rows.first().getByRole("button", { name: /^Discard recording from/ }), `${what}'s Discard`);
      await page.keyboard.press("Enter");
      await focusedOn(page, button(page, "Keep"), "Keep");
      await tabTo(page, main.getByRole("button", { name: /^Delete recording from/ }), "Delete");
      await page.keyboard.press("Enter");
    };
    try {
      await home(flow);
      await page.getByText("2 recordings not uploaded").waitFor();
      await deleteRow("the first row");
      await page.getByText("1 recording not uploaded").waitFor();
      await focusedOn(page, rows.first().getByRole("button", { name: /^Upload recording from/ }), "the next row's Upload");
      await flow.step("next-row");
      await deleteRow("the last row");
      await page.getByText(/not uploaded$/).waitFor({ state: "detached" });
      await focusedOn(page, main.getByRole("combobox", { name: "Screen" }), "the home screen's display picker");
      await flow.step("list-gone");
      assert.deepEqual(native.calledWith("discard_pending"), [{ id: "a" }, { id: "b" }]);
    } finally {
      await flow.close();
    }
  });
});

describe("signing in", () => {
  it("goes from a first start signed out through the browser's approval to the home screen", async () => {
    const flow = await openFlow("sign-in", { native: { account: null } });
    const { page, native } = flow;
    await button(page, "Sign in").waitFor();
    await page.getByRole("button", { name: "Switch to dark theme" }).waitFor();
    assert.equal(await button(page, "Menu").count(), 0);
    await flow.step("signed-out");
    assert.equal(count(native, "list_displays"), 0, "no devices are listed without an account");

    await button(page, "Sign in").click();
    await page.getByText("Waiting for you to approve in the browser…").waitFor();
    await flow.step("waiting");
    await native.approveSignIn();
    await home(flow);
    await page.getByText(/Recording to Acme/).waitFor();
    await button(page, "Menu").waitFor();
    await flow.step("home");
    assert.equal(count(native, "current_account"), 2, "the account is read again after the approval");
    assert.equal(count(native, "list_displays"), 1);
    await flow.close();
  });
});

describe("signing in through a locked keyring", () => {
  it("says the keyring keeps the sign-in, asks to unlock it while its dialog is up, and Cancel there goes back", async () => {
    const flow = await openFlow("sign-in-locked-keyring", { native: { account: null } });
    const { page, native } = flow;
    await button(page, "Sign in").click();
    await page.getByText("Waiting for you to approve in the browser…").waitFor();
    // The person approves in the browser; the token goes to the keyring, which is locked.
    await native.listened("auth://saving");
    await native.emit("auth://saving", null);
    await page.getByText("Saving your sign-in in the keyring…").waitFor();
    await native.emit("auth://keyring-prompt", { open: true });
    await heading(page, "Unlock your keyring to finish signing in").waitFor();
    await page.getByText(/its unlock dialog \("Unlock Login Keyring" on GNOME\)/).waitFor();
    await flow.step("unlock-keyring");
    await button(page, "Cancel").click();
    await button(page, "Sign in").waitFor();
    await native.until(() => count(native, "sign_in_cancel") === 1, "the cancel");
    await flow.step("cancelled");
    await flow.close();
  });

  it("names the keyring when the save fails, and signs in when a late save lands after all", async () => {
    const flow = await openFlow("sign-in-keyring-failed", { native: { account: null } });
    const { page, native } = flow;
    await button(page, "Sign in").click();
    await page.getByText("Waiting for you to approve in the browser…").waitFor();
    await native.listened("auth://saving");
    await native.emit("auth://saving", null);
    await native.emit("auth://failed", { code: "keychain_unavailable" });
    await alert(page).filter({ hasText: ERRORS.keychainUnavailable.message }).waitFor();
    assert.equal(await heading(page, "Can't reach Vardel").count(), 0);
    await flow.step("failed");
    await native.approveSignIn();
    await home(flow);
    await flow.close();
  });

  it("says so at start-up while the keyring's dialog waits, and names the keyring when it stays locked", async () => {
    let release;
    const flow = await openFlow("start-up-locked-keyring", { setUp: (native) => (release = native.hold("current_account")) });
    const { page, native } = flow;
    await native.listened("auth://keyring-prompt");
    await native.emit("auth://keyring-prompt", { open: true });
    await heading(page, "Unlock your keyring to continue").waitFor();
    await flow.step("unlock-keyring");
    native.fail("current_account", ERRORS.keychainUnavailable);
    await native.emit("auth://keyring-prompt", { open: false });
    release();
    await heading(page, "Can't open the keyring").waitFor();
    assert.equal(await heading(page, "Can't reach Vardel").count(), 0);
    assert.equal(await page.getByText(ERRORS.keychainUnavailable.message).count(), 0, "nothing was being saved");
    await flow.step("keyring-failed");
    await button(page, "Try again").click();
    await home(flow);
    await flow.close();
  });
});

describe("permissions", () => {
  it("walks through the set-up and stays up after the grant until Continue", async () => {
    const flow = await openFlow("permissions-set-up", {
      native: { permissions: { screen: "denied", microphone: "unknown", input_monitoring: "unknown" } },
    });
    const { page, native } = flow;
    await heading(page, "Set up Vardel Recorder").waitFor();
    assert.equal(await button(page, "Continue").isDisabled(), true);
    await button(page, "Menu").waitFor();
    await flow.step("set-up");
    await button(page, "Allow Screen Recording").click();
    await native.until(() => count(native, "request_permission") === 1, "the request");
    native.permissions = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
    // The screen checks again by itself and stays up with everything granted.
    await heading(page, "You're all set").waitFor();
    await flow.step("all-set");
    assert.equal(await button(page, "Start recording").count(), 0);
    await button(page, "Continue").click();
    await home(flow);
    await flow.step("home");
    assert.equal(await page.evaluate(() => localStorage.getItem("vardel-recorder-permissions-setup")), "done");

    // Screen recording turned off behind the page's back: the next focus brings the screen back.
    native.permissions = { ...native.permissions, screen: "denied" };
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("heading", { name: "Permissions", exact: true }).waitFor();
    await flow.step("revoked");
    await flow.close();
  });
});

describe("the road of one recording", () => {
  it("counts down, records, pauses, resumes, stops, uploads and opens the project", async () => {
    const flow = await openFlow("one-recording");
    const { page, native } = flow;
    await home(flow);
    await flow.step("home");
    await startRecording(flow);

    // The window went before the capture began (the 300 ms between them are counted in the
    // page's own tests, on a clock of their own).
    const hidden = native.log.findIndex((e) => e.kind === "reply" && e.name === "hide_main_window");
    const startIndex = native.log.findIndex((e) => e.kind === "call" && e.name === "start_recording");
    assert.ok(hidden >= 0 && startIndex > hidden, "start_recording follows the hidden window");
    const started = native.log[startIndex];
    assert.deepEqual(started.data, { displayId: "0", micId: "sine_source", zoomOnTyping: true });
    assert.equal(native.windowVisible, false);
    await page.getByRole("timer", { name: "Elapsed time" }).filter({ hasText: /^00:0[1-9]$/ }).waitFor();
    assert.equal(await button(page, "Menu").count(), 0, "no menu while recording");

    await button(page, "Pause recording").click();
    await page.getByRole("timer", { name: "Recorded so far" }).waitFor();
    assert.equal(native.windowVisible, true, "the native side brings the window forward when pausing");
    await flow.step("paused");
    await button(page, "Resume recording").click();
    await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
    assert.equal(native.windowVisible, false);
    await flow.step("resumed");

    const releaseStop = native.gate("stop");
    const releaseUpload = native.gate("upload-part-2");
    await button(page, "Stop recording").click();
    await page.getByText("Finishing the recording…").waitFor();
    await flow.step("stopping");
    releaseStop();
    const bar = page.getByRole("progressbar", { name: "Upload progress" });
    await bar.and(page.locator('[aria-valuenow="50"]')).waitFor({ state: "attached" });
    await heading(page, "Uploading").waitFor();
    await flow.step("uploading");
    releaseUpload();

    await heading(page, "Uploaded to Vardel").waitFor();
    await page.getByText(/It's in Acme/).waitFor();
    await flow.step("done");
    const project = `${FRONTEND}/projects/proj-sess-1`;
    await native.until(() => count(native, "open_project") === 1, "the project page to open by itself");
    await button(page, "Open in Vardel").click();
    await native.until(() => count(native, "open_project") === 2, "Open in Vardel");
    assert.deepEqual(native.calledWith("open_project"), [{ projectUrl: project }, { projectUrl: project }]);
    assert.deepEqual(native.calledWith("upload_recording"), [{ sessionId: "sess-1" }]);
    // Busy while counting down, not while recording, busy again stopping and uploading, then not.
    await native.until(() => native.busyFlags().length >= 5, "the busy flag cleared after the upload");
    assert.deepEqual(native.busyFlags(), [false, true, false, true, false]);

    await button(page, "New recording").click();
    await home(flow);
    await flow.step("home-again");
    await flow.close();
  });

  it("shows the project's address on the done screen when the browser does not open it", async () => {
    const flow = await openFlow("open-project-failed", { storage: { "vardel-recorder-open-after-upload": "off" } });
    const { page, native } = flow;
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await heading(page, "Uploaded to Vardel").waitFor();
    const address = `${FRONTEND}/projects/proj-sess-1`;
    assert.equal(await page.getByText(address).count(), 0);
    native.fail("open_project", ERRORS.browser);
    await button(page, "Open in Vardel").click();
    await alert(page).filter({ hasText: ERRORS.browser.message }).waitFor();
    await page.getByText(address, { exact: true }).waitFor();
    await flow.step("address");
    await flow.close();
  });

  for (const replyFirst of [false, true]) {
    const order = replyFirst ? "before" : "after";
    it(`uploads once when the stop's reply comes ${order} "recording://stopped"`, async () => {
      const flow = await openFlow(`stop-reply-${order}-event`, { storage: { "vardel-recorder-open-after-upload": "off" } });
      const { page, native } = flow;
      native.stopReplyFirst = replyFirst;
      await startRecording(flow);
      await button(page, "Stop recording").click();
      await heading(page, "Uploaded to Vardel").waitFor();
      await native.until(() => native.events("recording://stopped").length === 1, "the stop's event");
      await flow.step("done");
      const stopReply = native.log.findIndex((e) => e.kind === "reply" && e.name === "stop_recording");
      const stopEvent = native.log.findIndex((e) => e.kind === "event" && e.name === "recording://stopped");
      assert.equal(stopReply < stopEvent, replyFirst);
      assert.deepEqual(native.calledWith("upload_recording"), [{ sessionId: "sess-1" }]);
      assert.equal(count(native, "open_project"), 0, "the project does not open with the setting off");
      await flow.close();
    });
  }

  it("keeps the recording's own events when the start's reply comes late", async () => {
    const flow = await openFlow("start-reply-late");
    const { page, native } = flow;
    const release = native.gate("start-reply");
    await startRecording(flow, { expectRecording: false });
    // The first tick shows the recording before the start has answered; a pause follows.
    await page.getByRole("timer", { name: "Elapsed time" }).filter({ hasText: /^00:0[1-9]$/ }).waitFor();
    await flow.step("recording-before-reply");
    await button(page, "Pause recording").click();
    await page.getByRole("timer", { name: "Recorded so far" }).waitFor();
    release();
    await native.until(() => native.log.some((e) => e.kind === "reply" && e.name === "start_recording"), "the start's reply");
    await button(page, "Resume recording").click();
    await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
    await flow.step("resumed");
    assert.equal(count(native, "pause_recording"), 1);
    await flow.close();
  });

  it("moves to the upload when the tray stops the recording, and starts again from the done screen", async () => {
    const flow = await openFlow("tray-stop-and-start");
    const { page, native } = flow;
    await startRecording(flow);
    await native.startOrStopFromTray();
    await heading(page, "Uploaded to Vardel").waitFor();
    await flow.step("done");
    assert.deepEqual(native.calledWith("upload_recording"), [{ sessionId: "sess-1" }]);

    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await native.startOrStopFromTray();
    await page.getByText("3", { exact: true }).waitFor();
    await flow.step("countdown-from-tray");
    await page.clock.resume();
    await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
    assert.equal(count(native, "start_recording"), 2);
    await flow.close();
  });
});

describe("a desktop without a tray", () => {
  it("names only the shortcut while no panel shows the tray icon, and the icon once one does", async () => {
    const flow = await openFlow("no-tray", { native: { trayShown: false } });
    const { page, native } = flow;
    await startRecording(flow);
    await page.getByText("Stop with Ctrl+Shift+2. Pause with Ctrl+Shift+1.", { exact: true }).waitFor();
    assert.equal(await page.getByText(/system tray/).count(), 0, "no tray is named");
    await button(page, "Pause recording").click();
    await page.getByText("Stop with Ctrl+Shift+2. Resume with Ctrl+Shift+1.", { exact: true }).waitFor();
    await flow.step("paused-without-tray");

    // A panel came while the window was away: the window coming forward asks again.
    native.trayShown = true;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page
      .getByText("Stop with Ctrl+Shift+2 or the Vardel icon in the system tray. Resume with Ctrl+Shift+1.", {
        exact: true,
      })
      .waitFor();
    await flow.step("paused-with-tray");
    await flow.close();
  });
});

describe("a start that does not happen", () => {
  for (const [how, cancel] of [
    ["cancel-button", (flow) => button(flow.page, "Cancel").click()],
    ["escape", (flow) => flow.page.keyboard.press("Escape")],
    ["tray", (flow) => flow.native.startOrStopFromTray()],
  ]) {
    it(`goes home when the countdown is cancelled (${how})`, async () => {
      const flow = await openFlow(`countdown-cancel-${how}`);
      const { page, native } = flow;
      await home(flow);
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await button(page, "Start recording").click();
      await page.getByText("3", { exact: true }).waitFor();
      await page.clock.runFor(1000);
      await page.getByText("2", { exact: true }).waitFor();
      await flow.step("countdown-2");
      await native.until(() => native.busy, "the busy flag");
      await cancel(flow);
      await home(flow);
      await flow.step("home");
      // The countdown's timers are gone: running past its end starts nothing.
      await page.clock.runFor(5000);
      await page.clock.resume();
      await native.until(() => native.busyFlags().length === 3, "the busy flag cleared");
      assert.deepEqual(native.busyFlags(), [false, true, false]);
      assert.equal(count(native, "hide_main_window"), 0);
      assert.equal(count(native, "start_recording"), 0);
      assert.equal(native.windowVisible, true, "a request during the countdown leaves the window alone");
      await flow.close();
    });
  }

  it("shows the message and lists the devices again when the display is gone", async () => {
    const flow = await openFlow("start-device-unavailable");
    const { page, native } = flow;
    native.fail("start_recording", ERRORS.deviceUnavailable);
    await startRecording(flow, { expectRecording: false });
    await alert(page).filter({ hasText: ERRORS.deviceUnavailable.message }).waitFor();
    await home(flow);
    await flow.step("home-with-message");
    await native.until(() => count(native, "list_displays") === 2, "the displays listed again");
    assert.equal(count(native, "show_main_window"), 1);
    assert.equal(native.windowVisible, true);
    await flow.close();
  });

  it("shows the sign-in screen without a message when the start finds nobody signed in", async () => {
    const flow = await openFlow("start-signed-out");
    const { page, native } = flow;
    native.fail("start_recording", ERRORS.signedOut);
    await startRecording(flow, { expectRecording: false });
    await button(page, "Sign in").waitFor();
    await flow.step("sign-in");
    assert.equal(await alert(page).count(), 0);
    assert.equal(count(native, "show_main_window"), 1);
    assert.equal(native.windowVisible, true);
    await flow.close();
  });

  it("waits for the recovery of earlier recordings before it lets a start through", async () => {
    const flow = await openFlow("getting-ready", { native: { recovering: true } });
    const { page, native } = flow;
    await page.getByText("Getting ready…").waitFor();
    assert.equal(await button(page, "Getting ready…").isDisabled(), true);
    await flow.step("getting-ready");
    await native.finishRecovery();
    await home(flow);
    await flow.step("ready");
    await flow.close();
  });
});

describe("a recording that ends otherwise", () => {
  for (const from of ["page", "tray"]) {
    it(`goes home with the message when the stop fails, until its recording is uploaded (${from})`, async () => {
      const flow = await openFlow(`stop-failed-${from}`);
      const { page, native } = flow;
      await startRecording(flow);
      // A full disk: every part is kept pending, to be joined once there is room.
      native.recorderStop = async () => {
        native.stopTicks();
        native.pending.unshift(native.pendingEntry(native.stoppedRecording(), { code: "disk_full" }));
        native.phase = "idle";
        native.session = null;
        throw ERRORS.diskFull;
      };
      if (from === "page") await button(page, "Stop recording").click();
      else await native.startOrStopFromTray();
      await alert(page).filter({ hasText: ERRORS.diskFull.message }).waitFor();
      await home(flow);
      await page.getByText("Parts not joined yet").waitFor();
      await flow.step("home-with-message");
      assert.equal(native.events("recording://stop-failed").length, from === "page" ? 0 : 1);
      assert.equal(count(native, "upload_recording"), 0);

      // Room was made and the recording goes up from the list: the message goes with it.
      await page.getByRole("button", { name: /^Upload recording from/ }).click();
      await heading(page, "Uploaded to Vardel").waitFor();
      await button(page, "New recording").click();
      await home(flow);
      await page.getByRole("region", { name: /not uploaded$/ }).waitFor({ state: "detached" });
      await flow.step("home-after-upload");
      assert.equal(await alert(page).count(), 0);
      await flow.close();
    });
  }

  it("stays on the finishing screen when its stop meets the tray's, and uploads once", async () => {
    const flow = await openFlow("stop-busy");
    const { page, native } = flow;
    await startRecording(flow);
    const release = native.gate("stop");
    const trayStop = native.startOrStopFromTray();
    await button(page, "Stop recording").click();
    await native.until(() => native.log.some((e) => e.kind === "reply" && e.name === "stop_recording"), "the stop's refusal");
    assert.equal(native.log.findLast((e) => e.name === "stop_recording").data.json.code, "busy");
    await page.getByText("Finishing the recording…").waitFor();
    await flow.step("finishing");
    release();
    await trayStop;
    await heading(page, "Uploaded to Vardel").waitFor();
    await flow.step("done");
    assert.equal(count(native, "upload_recording"), 1);
    await flow.close();
  });

  for (const kept of [true, false]) {
    it(`offers ${kept ? "Upload and Discard" : "only Back"} when FFmpeg fails mid-recording${kept ? "" : " with nothing saved"}`, async () => {
      const flow = await openFlow(`capture-failed-${kept ? "kept" : "nothing"}`);
      const { page, native } = flow;
      await startRecording(flow);
      await native.captureFails({ kept });
      await heading(page, "Recording stopped unexpectedly").waitFor();
      await page.getByText(ERRORS.captureFailed.message).waitFor();
      await button(page, "Menu").waitFor();
      await flow.step("failed");
      assert.equal(await button(page, "Upload").count(), kept ? 1 : 0);
      assert.equal(await button(page, "Back").count(), kept ? 0 : 1);
      if (kept) {
        // Nothing is uploaded without being asked, even after a later stop event for it.
        await native.emit("recording://stopped", { ...native.pending[0], duration_ms: 1000 });
        await button(page, "Upload").click();
        await heading(page, "Uploaded to Vardel").waitFor();
        await flow.step("uploaded");
        assert.deepEqual(native.calledWith("upload_recording"), [{ sessionId: "sess-1" }]);
      } else {
        await button(page, "Back").click();
        await home(flow);
      }
      await flow.close();
    });
  }

  for (const how of ["Upload later", "Escape"]) {
    it(`leaves the partial recording for later and goes home (${how})`, async () => {
      const flow = await openFlow(`capture-failed-later-${how === "Escape" ? "escape" : "button"}`);
      const { page, native } = flow;
      await startRecording(flow);
      await native.captureFails();
      await heading(page, "Recording stopped unexpectedly").waitFor();
      if (how === "Escape") {
        // The settings menu takes the first Escape to close itself; the screen stays.
        await button(page, "Menu").click();
        await page.getByRole("menu").waitFor();
        await page.keyboard.press("Escape");
        await page.getByRole("menu").waitFor({ state: "detached" });
        await flow.step("menu-closed");
        assert.equal(await heading(page, "Recording stopped unexpectedly").count(), 1);
        await page.keyboard.press("Escape");
      } else {
        await button(page, "Upload later").click();
      }
      await home(flow);
      await page.getByRole("region", { name: "1 recording not uploaded" }).waitFor();
      await flow.step("home");
      assert.equal(count(native, "discard_pending"), 0);
      assert.equal(count(native, "upload_recording"), 0);
      assert.equal(native.pending.length, 1);
      await flow.close();
    });
  }

  it("deletes the partial recording from the failure screen", async () => {
    const flow = await openFlow("capture-failed-discard");
    const { page, native } = flow;
    await startRecording(flow);
    await native.captureFails();
    await button(page, "Discard").click();
    await flow.step("confirm");
    await button(page, "Delete").click();
    await home(flow);
    await flow.step("home");
    assert.deepEqual(native.calledWith("discard_pending"), [{ id: "sess-1" }]);
    assert.equal(native.pending.length, 0);
    await flow.close();
  });

  it("discards the recording when its cancel is confirmed", async () => {
    const flow = await openFlow("cancel-recording");
    const { page, native } = flow;
    await startRecording(flow);
    await button(page, "Cancel recording").click();
    await flow.step("confirm");
    await button(page, "Discard").click();
    await home(flow);
    await flow.step("home");
    assert.equal(count(native, "cancel_recording"), 1);
    assert.equal(count(native, "upload_recording"), 0);
    assert.equal(native.phase, "idle");
    await flow.close();
  });
});

describe("microphones that come and go", () => {
  const HEADSET = { id: "alsa_input.usb-headset.analog-stereo", name: "USB Headset" };
  const micPicker = (page) => page.getByRole("combobox", { name: "Microphone" });
  const picked = (page, name) => micPicker(page).filter({ hasText: new RegExp(`^${name}$`) }).waitFor();

  /** A start from the tray, its countdown stepped on the page's clock, to where it leads. */
  async function startFromTray(flow) {
    const { page, native } = flow;
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await native.startOrStopFromTray();
    for (const remaining of [3, 2, 1]) {
      await page.getByText(String(remaining), { exact: true }).waitFor();
      await page.clock.runFor(1000);
    }
    await page.clock.resume();
  }

  it("keeps the microphone whose loss ended the recording as the choice: a start is refused naming it until it is back", async () => {
    const flow = await openFlow("microphone-lost", {
      native: { mics: [...MICS, HEADSET] },
      storage: { "vardel-recorder-mic": HEADSET.id, "vardel-recorder-open-after-upload": "off" },
    });
    const { page, native } = flow;
    try {
      await home(flow);
      await picked(page, "USB Headset");
      await startRecording(flow);
      assert.equal(native.calledWith("start_recording")[0].micId, HEADSET.id);

      // The headset is pulled out: the sound server drops it and the recording ends, kept.
      native.mics = [...MICS];
      await native.captureFails({ message: 'The microphone "USB Headset" stopped working, so the recording was stopped.' });
      await heading(page, "Recording stopped unexpectedly").waitFor();
      await flow.step("failed");
      await button(page, "Upload").click();
      await heading(page, "Uploaded to Vardel").waitFor();
      await button(page, "New recording").click();
      await home(flow);
      // No other microphone stands in for it unasked.
      await picked(page, "USB Headset · not connected");
      await flow.step("home-without-headset");
      await micPicker(page).click();
      await page.getByRole("option", { name: "Sine source" }).waitFor();
      assert.equal(await page.getByRole("option", { name: "USB Headset", exact: true }).count(), 0, "the headset is not offered");
      await page.keyboard.press("Escape");

      // A start from the tray while it is still out is refused, and says so.
      await startFromTray(flow);
      await alert(page).filter({ hasText: ERRORS.deviceUnavailable.message }).waitFor();
      await picked(page, "USB Headset · not connected");
      await flow.step("start-refused");

      // Plugged in again while the window shows the refusal: the next start from the tray records it.
      native.mics = [...MICS, HEADSET];
      await startFromTray(flow);
      await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
      assert.deepEqual(
        native.calledWith("start_recording").map((a) => a.micId),
        [HEADSET.id, HEADSET.id, HEADSET.id],
      );
      const stored = await page.evaluate(() => localStorage.getItem("vardel-recorder-mic"));
      assert.equal(stored, HEADSET.id, "the choice is kept");
    } finally {
      await flow.close();
    }
  });

  it("offers a microphone plugged in while the window stays in front as the list opens, and drops one pulled out", async () => {
    const DOCK = { id: "alsa_input.usb-dock.analog-stereo", name: "Dock Microphone" };
    const flow = await openFlow("microphones-come-and-go");
    const { page, native } = flow;
    try {
      await home(flow);
      await picked(page, "Sine source");

      // Plugged in with the window in front all along: offered once the list opens.
      native.mics = [...MICS, HEADSET, DOCK];
      await micPicker(page).click();
      await page.getByRole("option", { name: "Dock Microphone" }).waitFor();
      await flow.step("plugged-in-offered");
      await page.getByRole("option", { name: "USB Headset" }).click();
      await picked(page, "USB Headset");

      // The dock's microphone pulled out: gone as the list opens again.
      native.mics = [...MICS, HEADSET];
      await micPicker(page).click();
      await page.getByRole("option", { name: "Dock Microphone" }).waitFor({ state: "detached" });
      await page.getByRole("option", { name: "USB Headset" }).waitFor();
      await flow.step("pulled-out-dropped");
      await page.keyboard.press("Escape");
      await startRecording(flow);
      assert.deepEqual(native.calledWith("start_recording").map((a) => a.micId), [HEADSET.id]);
    } finally {
      await flow.close();
    }
  });
});

describe("uploads that do not finish at once", () => {
  it("retries a failed upload from its screen", async () => {
    const flow = await openFlow("upload-failed-retry");
    const { page, native } = flow;
    native.uploadFailures.push(ERRORS.server);
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await heading(page, "Upload didn't finish").waitFor();
    await page.getByText(ERRORS.server.message).waitFor();
    await flow.step("failed");
    await button(page, "Retry").click();
    await heading(page, "Uploaded to Vardel").waitFor();
    await flow.step("done");
    assert.deepEqual(native.calledWith("retry_pending"), [{ id: "sess-1" }]);
    await flow.close();
  });

  it("offers signing in instead of a retry when the upload finds nobody signed in", async () => {
    const flow = await openFlow("upload-signed-out");
    const { page, native } = flow;
    native.uploadFailures.push(ERRORS.signedOut);
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await heading(page, "Upload didn't finish").waitFor();
    assert.equal(await button(page, "Retry").count(), 0);
    await flow.step("failed");
    await button(page, "Sign in").click();
    await page.getByText("Record your screen and send it straight to Vardel.").waitFor();
    await flow.step("sign-in");
    assert.equal(count(native, "sign_out"), 0, "the native side is not signed out");
    await button(page, "Sign in").click();
    await page.getByText("Waiting for you to approve in the browser…").waitFor();
    await native.approveSignIn();
    await page.getByText("1 recording not uploaded").waitFor();
    await flow.step("home-with-pending");
    await flow.close();
  });

  it("uploads a recording of another workspace as a new one, without its clicks", async () => {
    const flow = await openFlow("other-workspace-upload-here");
    const { page, native } = flow;
    native.uploadFailures.push(ERRORS.otherWorkspace);
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await button(page, "Upload to this workspace").waitFor();
    await flow.step("other-workspace");
    const release = native.gate("upload-part-2");
    await button(page, "Upload to this workspace").click();
    await page.getByText(/Clicks aren't being tracked/).waitFor();
    await flow.step("uploading-as-new");
    release();
    await heading(page, "Uploaded to Vardel").waitFor();
    await page.getByText(/Clicks weren't tracked/).waitFor();
    await flow.step("done");
    assert.deepEqual(native.calledWith("upload_as_new"), [{ id: "sess-1" }]);
    await flow.close();
  });

  it("discards a recording of another workspace", async () => {
    const flow = await openFlow("other-workspace-discard");
    const { page, native } = flow;
    native.uploadFailures.push(ERRORS.otherWorkspace);
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await button(page, "Discard").click();
    await button(page, "Delete").click();
    await home(flow);
    await flow.step("home");
    assert.deepEqual(native.calledWith("discard_pending"), [{ id: "sess-1" }]);
    await flow.close();
  });

  it("goes home without a message when the upload is cancelled, and uploads the pending row later", async () => {
    const flow = await openFlow("upload-cancel-then-pending");
    const { page, native } = flow;
    await startRecording(flow);
    const release = native.gate("upload-part-2");
    await button(page, "Stop recording").click();
    await button(page, "Cancel upload").click();
    await native.until(() => count(native, "cancel_upload") === 1, "the cancel");
    await heading(page, "Uploading").waitFor();
    release();
    await home(flow);
    assert.equal(await alert(page).count(), 0);
    await page.getByText("1 recording not uploaded").waitFor();
    await flow.step("home-with-pending");
    await page.getByRole("button", { name: /^Upload recording from/ }).click();
    await heading(page, "Uploaded to Vardel").waitFor();
    await flow.step("done");
    assert.deepEqual(native.calledWith("retry_pending"), [{ id: "sess-1" }]);
    await flow.close();
  });
});

describe("the account", () => {
  it("signs out from the menu", async () => {
    const flow = await openFlow("sign-out");
    const { page, native } = flow;
    await home(flow);
    await button(page, "Menu").click();
    await flow.step("menu");
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await button(page, "Sign in").waitFor();
    await page.getByRole("button", { name: "Switch to dark theme" }).waitFor();
    await flow.step("signed-out");
    assert.equal(count(native, "sign_out"), 1);
    await flow.close();
  });

  it("shows a failed sign-out on the done screen, where it was asked", async () => {
    const flow = await openFlow("sign-out-failed-done", { storage: { "vardel-recorder-open-after-upload": "off" } });
    const { page, native } = flow;
    await startRecording(flow);
    await button(page, "Stop recording").click();
    await heading(page, "Uploaded to Vardel").waitFor();
    native.fail("sign_out", ERRORS.keychainUnavailable);
    await button(page, "Menu").click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await alert(page).filter({ hasText: ERRORS.keychainUnavailable.message }).waitFor();
    await heading(page, "Uploaded to Vardel").waitFor();
    await flow.step("failed-sign-out");
    await button(page, "New recording").click();
    await home(flow);
    assert.equal(await alert(page).count(), 0, "the message stays with the screen it was shown on");
    await flow.close();
  });

  it("shows Can't reach Vardel when the account cannot be read, and gets in on Try again", async () => {
    const flow = await openFlow("unreachable");
    const { page, native } = flow;
    native.fail("current_account", ERRORS.network);
    await heading(page, "Can't reach Vardel").waitFor();
    await page.getByText(ERRORS.network.message).waitFor();
    await page.getByRole("button", { name: "Switch to dark theme" }).waitFor();
    await flow.step("unreachable");
    await button(page, "Try again").click();
    await home(flow);
    await flow.step("home");
    assert.ok(count(native, "recording_status") >= 2, "at start-up and on Try again");
    assert.equal(count(native, "shortcut_status"), 2);
    assert.equal(count(native, "current_account"), 2);
    await flow.close();
  });

  it("shows a recording running at start-up without the account, and asks for it after the upload", async () => {
    const flow = await openFlow("recording-at-start-offline", { native: { phase: "recording", elapsed: 65000 } });
    const { page, native } = flow;
    let offline = true;
    native.cmd_current_account = () => {
      if (offline) throw ERRORS.network;
      return native.account;
    };
    await page.getByRole("timer", { name: "Elapsed time" }).filter({ hasText: /^01:\d\d$/ }).waitFor();
    await flow.step("recording");
    await button(page, "Stop recording").click();
    await heading(page, "Uploaded to Vardel").waitFor();
    await page.getByText(/your workspace/).waitFor();
    await flow.step("done");
    const uploaded = native.log.findIndex((e) => e.kind === "reply" && e.name === "upload_recording");
    await native.until(
      () => native.log.some((e, i) => i > uploaded && e.kind === "call" && e.name === "current_account"),
      "the account read again after the upload",
    );
    await button(page, "New recording").click();
    await heading(page, "Can't reach Vardel").waitFor();
    await page.getByText(ERRORS.network.message).waitFor();
    await flow.step("home-unreachable");
    offline = false;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await home(flow);
    await page.getByText(`Recording to ${ACCOUNT.workspace_name}`).waitFor();
    await flow.step("home-after-focus");
    await flow.close();
  });
});
