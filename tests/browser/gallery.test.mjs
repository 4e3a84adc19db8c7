// Every screen on a gallery page of its own (not part of the shipped build), in Chromium at the
// window's size, light and dark, with the bridge routed: screenshots kept as test output, the
// roles of live regions, errors and timers, labelled icon buttons, every control reachable by
// keyboard, and no text cut off or running out of the 360 px column.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { buildAndServe, routeBridge, SCREENSHOTS } from "./harness.mjs";

let server;
let browser;
let served;

before(async () => {
  served = await buildAndServe("tests/browser/gallery");
  ({ server, browser } = served);
  // The tests copy messages as a person would, and read back what was copied.
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
});

after(async () => {
  await served?.close();
});

const LONG_DISPLAY = {
  id: "0",
  name: "DELL U2723QE (HDMI-1) external 27-inch monitor on the left",
  x: 0,
  y: 0,
  width: 3840,
  height: 2160,
  scale_factor: 1,
  is_primary: true,
};
const SECOND_DISPLAY = { ...LONG_DISPLAY, id: "1", name: "Built-in eDP-1", x: 3840, width: 1920, height: 1200, is_primary: false };
const LONG_MIC = {
  id: "alsa_input.usb-Blue_Microphones_Yeti_Stereo_Microphone_REV8-00.analog-stereo",
  name: "Yeti Stereo Microphone Analog Stereo (Blue Microphones USB Audio Device)",
};
// PulseAudio names its sources after the hardware; two of these share a long start.
const PULSE_MICS = [
  { id: "alsa_input.pci-0000_00_1f.3-platform-skl_hda_dsp_generic.HiFi__Mic1__source", name: "Alder Lake PCH-P High Definition Audio Controller Digital Microphone" },
  { id: "alsa_input.pci-0000_00_1f.3-platform-skl_hda_dsp_generic.HiFi__Mic2__source", name: "Alder Lake PCH-P High Definition Audio Controller Headset Microphone" },
  { id: "alsa_input.pci-0000_05_00.6.analog-stereo", name: "Family 17h (Models 10h-1fh) HD Audio Controller Analog Stereo" },
];
const granted = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
// The native side's messages, word for word: a recordings folder that cannot be written (at a
// resume or a stop) and a start in a Wayland session.
const FOLDER_MESSAGE =
  "Vardel Recorder cannot write to its recordings folder /home/person/.local/share/io.vardel.recorder/recordings. Check that the folder exists and can be written, then try again.";
// A recordings folder of 230 characters, as the failure of "Show file" names it for the person
// to go there by hand.
const LONG_FOLDER =
  "/home/person/Videos/Screen recordings for the quarterly product reviews with the design, research and engineering teams of the Northwind Traders International workspace/2026/December/Week 51 (Mon-Fri)/io.vardel.recorder/recordings";
const REVEAL_MESSAGE = `Could not show the file. It is in the folder ${LONG_FOLDER}.`;
const WAYLAND_MESSAGE =
  'Screen recording needs an X11 session, and this is a Wayland one. Log out, choose "GNOME on Xorg" (or another X11 session) on the login screen, and log in again.';
const LINK = { user_code: "WDJB-MJHT", connect_url: "http://localhost:25410/connect/desktop?code=WDJB-MJHT&device=5f0c2a7e9b1d4c3a8e6f", browser_opened: false };
const appError = (code, message) => ({ status: 400, json: { code, message } });
const never = () => new Promise(() => {});

const DEFAULT_HANDLERS = {
  list_displays: () => ({ json: [LONG_DISPLAY, SECOND_DISPLAY] }),
  list_microphones: () => ({ json: [LONG_MIC, { id: "mic-2", name: "Headset" }] }),
  check_permissions: () => ({ json: granted }),
  request_permission: () => ({ json: granted }),
  sign_in_start: () => ({ json: LINK }),
  sign_in_cancel: () => ({ json: null }),
  reveal_recording: () => ({ json: null }),
  discard_pending: () => ({ json: null }),
  open_project: () => ({ json: null }),
};

/** A fresh page showing one screen, with clean storage and the bridge routed. */
async function open(screen, { theme = "light", query = {}, handlers = {} } = {}) {
  const page = await browser.context.newPage();
  const calls = await routeBridge(page, { ...DEFAULT_HANDLERS, ...handlers });
  // Storage starts empty in every new page but for the theme the person chose, and survives
  // its reloads.
  await page.addInitScript((chosen) => {
    if (sessionStorage.getItem("fresh") === null) {
      localStorage.clear();
      localStorage.setItem("vardel-theme", chosen);
      sessionStorage.setItem("fresh", "no");
    }
  }, theme);
  // The theme the first paint shows: the root's class once the body begins.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.body) return;
      window.__firstPaintTheme = document.documentElement.className;
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  const search = new URLSearchParams({ screen, theme, ...query });
  await page.goto(`${server.origin}/?${search}`);
  await page.locator("main > *").first().waitFor();
  return { page, calls };
}

const emit = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__vardelEvent(n, JSON.stringify(p)), [name, payload]);

/**
 * Elements that run out of the window or whose content is wider than they are, in the page and
 * in the pop-ups that menus and selects draw at the end of the body. A select shows its chosen
 * value on one line, cut with an ellipsis when it is longer: that one is by design.
 */
function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const height = document.documentElement.clientHeight;
    for (const el of document.querySelectorAll("#root *, body > :not(#root, script), body > :not(#root, script) *")) {
      if (el.closest("[aria-hidden='true'], svg")) continue;
      const style = getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden") continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const name = `${el.tagName.toLowerCase()} "${(el.textContent ?? "").trim().slice(0, 50)}"`;
      if (box.left < -0.5 || box.right > width + 0.5) problems.push(`outside the window: ${name}`);
      // The main area scrolls and a pop-up's list scrolls within it; the pop-up itself has
      // nowhere to scroll to.
      const popUp = el.matches("[data-radix-popper-content-wrapper] > *");
      if (popUp && (box.top < -0.5 || box.bottom > height + 0.5)) problems.push(`below or above the window: ${name}`);
      const ellipsis = style.textOverflow === "ellipsis" && el.parentElement?.getAttribute("role") === "combobox";
      if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && !ellipsis) problems.push(`content wider than its box: ${name}`);
    }
    return problems;
  });
}

/**
 * Controls of the main area that scrolling them into view does not bring wholly into its visible
 * part (under the header and banner, above the window's edge): the screen's content must scroll
 * in the frame, never run out of it or be cut off above.
 */
function outOfReach(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    const start = main.scrollTop;
    const problems = [];
    // Content taller than the area is scrolled by the wheel and the scroll bar, not only by script.
    const overflowY = getComputedStyle(main).overflowY;
    if (main.scrollHeight > main.clientHeight + 1 && overflowY !== "auto" && overflowY !== "scroll") {
      problems.push(`the main area is taller than the window and does not scroll (overflow-y: ${overflowY})`);
    }
    for (const el of main.querySelectorAll("button, a[href], input, [role='combobox']")) {
      if (el.closest("[aria-hidden='true']") || el.getClientRects().length === 0) continue;
      el.scrollIntoView({ block: "nearest" });
      const box = el.getBoundingClientRect();
      const area = main.getBoundingClientRect();
      const bottom = Math.min(area.bottom, window.innerHeight);
      if (box.top < area.top - 0.5 || box.bottom > bottom + 0.5) {
        const name = el.getAttribute("aria-label") ?? (el.textContent ?? "").trim().slice(0, 40);
        problems.push(`${name}: ${Math.round(box.top)}–${Math.round(box.bottom)} px, visible ${Math.round(area.top)}–${Math.round(bottom)} px`);
      }
    }
    main.scrollTop = start;
    return problems;
  });
}

/** Icon-only buttons without a label and tooltip, and icons that assistive technology would read. */
function labelProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    for (const button of document.querySelectorAll("#root button")) {
      if ((button.textContent ?? "").trim() !== "") continue;
      if (!button.getAttribute("aria-label") || !button.getAttribute("title")) problems.push(button.outerHTML.slice(0, 80));
    }
    for (const svg of document.querySelectorAll("#root svg")) {
      if (svg.getAttribute("aria-hidden") !== "true") problems.push(`icon not hidden: ${svg.getAttribute("class")}`);
    }
    return problems;
  });
}

/** Tabs through the page and returns the controls that never received the focus. */
async function unreachable(page) {
  const count = await page.evaluate(() => {
    const selector = "#root :is(button, a[href], input, select, textarea, [tabindex]:not([tabindex='-1']))";
    const controls = [...document.querySelectorAll(selector)].filter(
      (el) => !el.disabled && !el.closest("[aria-hidden='true']") && el.getClientRects().length > 0,
    );
    controls.forEach((el, i) => (el.dataset.reach = String(i)));
    window.__reached = new Set();
    document.addEventListener("focusin", (event) => {
      if (event.target.dataset?.reach !== undefined) window.__reached.add(event.target.dataset.reach);
    });
    document.activeElement?.blur();
    return controls.length;
  });
  for (let i = 0; i < count + 2; i++) await page.keyboard.press("Tab");
  return page.evaluate(() =>
    [...document.querySelectorAll("[data-reach]")]
      .filter((el) => !window.__reached.has(el.dataset.reach))
      .map((el) => el.getAttribute("aria-label") ?? el.textContent),
  );
}

/**
 * Shows a screen in both themes: each time its own checks, then layout, labels and keyboard,
 * then a screenshot named after the case.
 */
async function showBoth(file, screen, { prepare = async () => {}, check = async () => {}, keyboard = true, ...options } = {}) {
  for (const theme of ["light", "dark"]) {
    const { page, calls } = await open(screen, { theme, ...options });
    try {
      // Painted in its theme from the start: nothing flips (and fades) from light to dark.
      assert.equal(await page.evaluate(() => window.__firstPaintTheme), theme, `${file} ${theme}: first paint`);
      await prepare(page, calls);
      await check(page, calls, theme);
      // A view that enters with an animation (the countdown's number grows in) is read and
      // pictured once it has come to rest.
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
            .map((a) => a.finished.catch(() => {})),
        ),
      );
      await page.screenshot({ path: join(SCREENSHOTS, `screen-${file}-${theme}.png`) });
      // A view taller than the window scrolls in the main area: its end is kept as well.
      const scrolls = await page.evaluate(() => {
        const main = document.querySelector("main");
        if (main.scrollHeight <= main.clientHeight) return false;
        main.scrollTop = main.scrollHeight;
        return true;
      });
      if (scrolls) await page.screenshot({ path: join(SCREENSHOTS, `screen-${file}-${theme}-end.png`) });
      assert.equal(await page.evaluate(() => document.documentElement.className), theme);
      assert.deepEqual(await layoutProblems(page), [], `${file} ${theme}: layout`);
      assert.deepEqual(await outOfReach(page), [], `${file} ${theme}: controls out of reach`);
      assert.deepEqual(await labelProblems(page), [], `${file} ${theme}: labels`);
      // An open select holds the keyboard in its list until it closes.
      if (theme === "light" && keyboard) assert.deepEqual(await unreachable(page), [], `${file}: not reachable by keyboard`);
    } finally {
      await page.close();
    }
  }
}

const text = (locator) => locator.textContent();

/** Waits (up to 5 s) until the element is wholly in the visible part of the main area and the window. */
async function waitInView(locator) {
  const where = await locator.evaluate(
    (el) =>
      new Promise((resolve) => {
        const deadline = performance.now() + 5000;
        const check = () => {
          const box = el.getBoundingClientRect();
          const main = document.querySelector("main").getBoundingClientRect();
          const bottom = Math.min(main.bottom, window.innerHeight);
          if (box.top >= main.top - 0.5 && box.bottom <= bottom + 0.5) resolve(null);
          else if (performance.now() > deadline) resolve(`${Math.round(box.top)}–${Math.round(box.bottom)} px, visible ${Math.round(main.top)}–${Math.round(bottom)} px`);
          else requestAnimationFrame(check);
        };
        check();
      }),
  );
  assert.equal(where, null, `not in view: ${where}`);
}

describe("home screen", () => {
  it("with a long workspace name, long device names, the shortcut line and the pending list", async () => {
    await showBoth("home-ready", "home-ready", {
      check: async (page) => {
        await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "DELL" }).waitFor();
        assert.equal(await text(page.getByRole("combobox", { name: "Microphone" })), LONG_MIC.name);
        assert.equal(await page.getByRole("button", { name: "Start recording" }).isEnabled(), true);
        assert.equal(
          await text(page.getByText(/^Press /)),
          "Press Ctrl+Shift+2 to start or stop, Ctrl+Shift+1 to pause",
        );
        const section = page.getByRole("region", { name: "3 recordings not uploaded" });
        assert.equal(await section.getByRole("listitem").count(), 3);
        assert.equal(await text(section.getByRole("status")), "Uploading…");
        assert.equal(await section.getByText("No click data").count(), 2);
        assert.equal(await section.getByText("First part only").count(), 1);
      },
    });
  });

  it("with a refused screen and microphone, a taken shortcut and a notice", async () => {
    await showBoth("home-issues", "home-issues", {
      handlers: { check_permissions: () => ({ json: { screen: "denied", microphone: "denied", input_monitoring: "unknown" } }) },
      check: async (page) => {
        await page.getByText("Screen Recording is off, so Vardel Recorder can't record.").waitFor();
        assert.equal(await page.getByText("Microphone is off, so this recording will have no voice.").count(), 1);
        assert.equal(await page.getByText("Clicks aren't tracked, so no auto-zoom.").count(), 1);
        assert.equal(await page.getByRole("button", { name: /^Fix/ }).count(), 0, "no Fix buttons off macOS");
        assert.equal(await page.getByRole("button", { name: "Start recording" }).isDisabled(), true);
        assert.match(await text(page.getByRole("alert")), /^The chosen display or microphone/);
        assert.equal(
          await text(page.getByText(/^Another app is using/)),
          "Another app is using Ctrl+Shift+2, so the shortcut won't start or stop recording. Use the Vardel icon in the system tray instead.",
        );
      },
    });
  });

  it("before the devices are listed, and after a listing without displays", async () => {
    await showBoth("home-looking", "home", {
      handlers: { list_displays: never },
      check: async (page) => {
        await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "Looking for displays…" }).waitFor();
        assert.equal(await page.getByRole("combobox", { name: "Screen" }).isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Start recording" }).isDisabled(), true);
      },
    });
    await showBoth("home-no-display", "home", {
      handlers: { list_displays: () => ({ json: [] }), list_microphones: () => ({ json: [] }) },
      check: async (page) => {
        await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "No display found" }).waitFor();
        assert.equal(await text(page.getByRole("combobox", { name: "Microphone" })), "No microphone");
        assert.equal(await page.getByRole("button", { name: "Start recording" }).isDisabled(), true);
      },
    });
  });

  it("while recovery runs, and without a readable shortcut status", async () => {
    await showBoth("home-getting-ready", "home-getting-ready", {
      check: async (page) => {
        await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "DELL" }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Getting ready…" }).isDisabled(), true);
      },
    });
    await showBoth("home-no-shortcut", "home-no-shortcut", {
      check: async (page) => {
        await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "DELL" }).waitFor();
        assert.equal(await page.getByText(/^Press |^Another app/).count(), 0);
        assert.equal(await text(page.getByText(/^Recording to/)), "Recording to your workspace");
      },
    });
  });

  for (const [select, file, names] of [
    ["Screen", "home-select-screen", [LONG_DISPLAY, SECOND_DISPLAY].map((d) => `${d.name} · ${d.width} × ${d.height}`)],
    ["Microphone", "home-select-mic", ["No microphone", ...PULSE_MICS.map((m) => m.name)]],
  ]) {
    it(`opens the ${select.toLowerCase()} pop-up inside the window, under its trigger, every long name whole`, async () => {
      // While the list is open the rest of the page is hidden from assistive technology.
      let trigger;
      await showBoth(file, "home", {
        handlers: { list_microphones: () => ({ json: PULSE_MICS }) },
        keyboard: false,
        prepare: async (page) => {
          await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "DELL" }).waitFor();
          trigger = await page.getByRole("combobox", { name: select }).boundingBox();
          await page.getByRole("combobox", { name: select }).click();
          await page.getByRole("option").last().waitFor();
        },
        check: async (page) => {
          assert.deepEqual(await page.getByRole("option").allTextContents(), names);
          const list = await page.getByRole("listbox").evaluate((el) => {
            const box = el.closest("[data-radix-popper-content-wrapper] > *").getBoundingClientRect();
            return { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
          });
          assert.ok(Math.abs(list.left - trigger.x) < 1, `pop-up at x ${list.left}, trigger at ${trigger.x}`);
          assert.ok(Math.abs(list.top - (trigger.y + trigger.height + 4)) < 1, `pop-up at y ${list.top}, 4 px under the trigger`);
          assert.ok(list.right <= 360 && list.bottom <= 520, `pop-up reaches ${list.right}, ${list.bottom}`);
          // Each name is whole on its lines, inside its row and the pop-up; a long one wraps.
          const rows = await page.getByRole("option").evaluateAll((options) =>
            options.map((option) => {
              const range = document.createRange();
              // The row's last part is its text, after the check mark's box.
              range.selectNodeContents(option.lastElementChild);
              const words = [...range.getClientRects()];
              const box = option.getBoundingClientRect();
              return {
                name: option.textContent,
                lines: new Set(words.map((r) => Math.round(r.top))).size,
                inside: words.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5),
              };
            }),
          );
          for (const row of rows) assert.ok(row.inside, `"${row.name}" runs out of its row`);
          for (const row of rows.filter((r) => r.name.length > 50)) assert.ok(row.lines >= 2, `"${row.name}" on ${row.lines} line`);
        },
      });
    });
  }

  it("keeps the chosen display and no microphone across a reload", async () => {
    const { page } = await open("home");
    try {
      await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "DELL" }).waitFor();
      await page.getByRole("combobox", { name: "Screen" }).click();
      await page.getByRole("option", { name: "Built-in eDP-1 · 1920 × 1200" }).click();
      await page.getByRole("combobox", { name: "Microphone" }).click();
      await page.getByRole("option", { name: "No microphone" }).click();
      await page.getByRole("listbox").waitFor({ state: "detached" });
      assert.deepEqual(
        await page.evaluate(() => [localStorage.getItem("vardel-recorder-display"), localStorage.getItem("vardel-recorder-mic")]),
        ["1", "none"],
      );
      await page.reload();
      await page.getByRole("combobox", { name: "Screen" }).filter({ hasText: "Built-in eDP-1 · 1920 × 1200" }).waitFor();
      assert.equal(await text(page.getByRole("combobox", { name: "Microphone" })), "No microphone");
    } finally {
      await page.close();
    }
  });

  it("opens a row's delete confirmation in place and deletes over the bridge", async () => {
    await showBoth("home-delete-confirm", "home-ready", {
      handlers: { discard_pending: () => appError("busy", "That recording is being uploaded. Cancel the upload first.") },
      prepare: async (page) => {
        await page.getByRole("button", { name: /^Discard recording from/ }).last().click();
        await page.getByText("Delete it from this computer? This can't be undone.").waitFor();
      },
      check: async (page, calls, theme) => {
        // An outline button has the card's colour of the theme, not one on the way to it.
        assert.equal(
          await page
            .getByRole("button", { name: /^Upload recording from/ })
            .first()
            .evaluate((b) => getComputedStyle(b).backgroundColor),
          theme === "dark" ? "rgb(34, 33, 29)" : "rgb(255, 255, 255)",
        );
        await page.getByRole("button", { name: /^Delete recording from/ }).click();
        // The reason is brought into the window, also on the last row.
        await waitInView(page.getByRole("alert").filter({ hasText: "That recording is being uploaded." }));
        const discard = calls.find((c) => c.command === "discard_pending");
        assert.deepEqual(discard.args, { id: "local:vardel-20261214-090500-12.mp4" });
      },
    });
  });
});

describe("a slow file manager", () => {
  for (const [screen, name, waiting] of [
    ["uploaded", "Show file", "Opening…"],
    ["upload-failed", "Show file", "Opening…"],
    ["home-ready", /^Show file for recording from/, /^Show file for recording from/],
  ]) {
    it(`says Show file is on its way and asks the file manager once, however often it is pressed (${screen})`, async () => {
      let answer = () => {};
      await showBoth(`${screen}-revealing`, screen, {
        // The file manager answers when the test lets it.
        handlers: { reveal_recording: () => new Promise((resolve) => (answer = () => resolve({ json: null }))) },
        prepare: async (page) => {
          await page.getByRole("button", { name }).last().click({ clickCount: 3 });
          const busy = page.getByRole("button", { name: waiting }).last();
          await busy.and(page.locator("[aria-busy=true]")).waitFor();
          // Still pressable, as a button that waits: it starts nothing more.
          if (typeof waiting === "string") await busy.click({ clickCount: 2, force: true });
        },
        check: async (page, calls, theme) => {
          await page.screenshot({ path: join(SCREENSHOTS, `screen-${screen}-revealing-${theme}-waiting.png`) });
          assert.equal(calls.filter((c) => c.command === "reveal_recording").length, 1);
          answer();
          await page.getByRole("button", { name }).last().and(page.locator(":not([aria-busy])")).waitFor();
          assert.equal(await page.getByRole("alert").count(), 0);
        },
      });
    });
  }
});

describe("long messages", () => {
  for (const [screen, file] of [
    ["home", "home"],
    ["recording", "recording"],
    ["paused", "paused"],
    ["permissions", "permissions"],
  ]) {
    for (const [kind, message] of [
      ["folder", FOLDER_MESSAGE],
      ["wayland", WAYLAND_MESSAGE],
    ]) {
      it(`wraps the ${kind} message inside its box on the ${screen} screen`, async () => {
        await showBoth(`${file}-${kind}-message`, screen, {
          query: { message },
          handlers: { check_permissions: () => ({ json: { screen: "denied", microphone: "granted", input_monitoring: "denied" } }) },
          check: async (page) => {
            const alert = page.getByRole("alert");
            assert.equal(await text(alert), message);
            const fit = await alert.evaluate((el) => {
              const box = el.getBoundingClientRect();
              const column = el.parentElement.getBoundingClientRect();
              return {
                overflow: el.scrollWidth - el.clientWidth,
                left: Math.round(box.left - column.left),
                right: Math.round(column.right - box.right),
              };
            });
            assert.deepEqual(fit, { overflow: 0, left: 0, right: 0 }, "as wide as its column, its text within it");
          },
        });
      });
    }
  }
});

/**
 * Selects the text of `locator` by a triple click, as a person would, and copies it with Ctrl+C:
 * what was selected and what the clipboard then holds.
 */
async function tripleClickAndCopy(page, locator, position = undefined) {
  await page.evaluate(() => {
    getSelection().removeAllRanges();
    return navigator.clipboard.writeText("");
  });
  await locator.click({ clickCount: 3, position });
  const selected = await page.evaluate(() => getSelection().toString().trim());
  await page.keyboard.press("Control+C");
  const copied = (await page.evaluate(() => navigator.clipboard.readText())).trim();
  return { selected, copied };
}

/** The page's other text (a heading) stays unselectable, so clicks on the window select nothing. */
async function headingSelectsNothing(page) {
  assert.deepEqual(await tripleClickAndCopy(page, page.getByRole("heading", { level: 1 }).first()), { selected: "", copied: "" });
}

describe("a long alert in the window", () => {
  for (const [screen, query, wayOn] of [
    ["upload-failed", {}, "Back"],
    ["uploaded", { long: "1" }, "New recording"],
  ]) {
    it(`brings a failed Show file's reason into view with ${wayOn} (${screen})`, async () => {
      await showBoth(`${screen}-reveal-failed`, screen, {
        query,
        handlers: { reveal_recording: () => appError("not_found", REVEAL_MESSAGE) },
        prepare: async (page) => {
          await page.getByRole("button", { name: "Show file" }).click();
          await page.getByRole("alert").waitFor();
        },
        check: async (page) => {
          // As it appears, with nothing scrolled by hand.
          await waitInView(page.getByRole("alert"));
          await waitInView(page.getByRole("button", { name: wayOn }));
        },
      });
    });
  }
});

describe("messages to copy", () => {
  const revealFails = { reveal_recording: () => appError("not_found", REVEAL_MESSAGE) };
  const showFileFails = async (page) => {
    await page.getByRole("button", { name: "Show file" }).click();
    await page.getByRole("alert").waitFor();
  };
  // The folder alone, and the whole message from its first word.
  const folder = (page) => page.getByRole("alert").getByText(LONG_FOLDER, { exact: true });
  const atStart = { x: 16, y: 12 };
  for (const [what, file, screen, options, prepare, target, expected, at] of [
    [
      "the folder that a failed Show file names",
      "upload-failed-alert-copy",
      "upload-failed",
      { handlers: revealFails },
      showFileFails,
      folder,
      LONG_FOLDER,
    ],
    [
      "a failed Show file's whole message",
      "upload-failed-alert-copy-all",
      "upload-failed",
      { handlers: revealFails },
      showFileFails,
      (page) => page.getByRole("alert"),
      REVEAL_MESSAGE,
      atStart,
    ],
    [
      "the reason on a failure screen",
      "upload-failed-copy",
      "upload-failed",
      { query: { message: FOLDER_MESSAGE } },
      async () => {},
      (page) => page.getByText(FOLDER_MESSAGE),
      FOLDER_MESSAGE,
    ],
    [
      "a notice",
      "uploaded-copy",
      "uploaded",
      { query: { long: "1" } },
      async () => {},
      (page) => page.getByText("Recording stopped at the upload limit (500 MB)"),
      "Recording stopped at the upload limit (500 MB)",
    ],
    [
      "the home screen's notice",
      "home-copy",
      "home",
      { query: { message: FOLDER_MESSAGE } },
      async () => {},
      (page) => page.getByRole("alert"),
      FOLDER_MESSAGE,
    ],
    [
      "a pending row's failure",
      "home-row-copy",
      "home-ready",
      { handlers: revealFails },
      async (page) => {
        await page.getByRole("button", { name: /^Show file for recording from/ }).last().click();
        await page.getByRole("alert").waitFor();
      },
      folder,
      LONG_FOLDER,
    ],
    [
      "a pending row's whole failure",
      "home-row-copy-all",
      "home-ready",
      { handlers: revealFails },
      async (page) => {
        await page.getByRole("button", { name: /^Show file for recording from/ }).last().click();
        await page.getByRole("alert").waitFor();
      },
      (page) => page.getByRole("alert"),
      REVEAL_MESSAGE,
      { x: 4, y: 6 },
    ],
  ]) {
    it(`lets ${what} be selected and copied`, async () => {
      await showBoth(file, screen, {
        ...options,
        prepare,
        check: async (page) => {
          if (screen !== "home" && screen !== "home-ready") await headingSelectsNothing(page);
          assert.deepEqual(await tripleClickAndCopy(page, target(page), at), { selected: expected, copied: expected });
        },
      });
    });
  }
});

describe("permissions screen", () => {
  it("on the first run, before anything was asked", async () => {
    await showBoth("permissions-first-run", "permissions-first-run", {
      handlers: { check_permissions: () => ({ json: { screen: "denied", microphone: "unknown", input_monitoring: "unknown" } }) },
      check: async (page) => {
        await page.getByRole("button", { name: "Allow Screen Recording" }).waitFor();
        assert.equal(await text(page.getByRole("heading", { level: 1 })), "Set up Vardel Recorder");
        assert.equal(await page.getByRole("button", { name: /^Allow / }).count(), 3);
        assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
        await page.getByText("Screen Recording is needed to record.").waitFor();
      },
    });
  });

  it("after asking: the steps, Reopen, the notice and a refused relaunch", async () => {
    await showBoth("permissions-asked", "permissions", {
      query: { prompted: "yes", notice: "Could not open Settings. Open your desktop's sound settings yourself." },
      handlers: {
        check_permissions: () => ({ json: { screen: "denied", microphone: "denied", input_monitoring: "granted" } }),
        relaunch_app: () => appError("busy", "Finish the recording or upload first, then reopen Vardel Recorder."),
      },
      prepare: async (page) => {
        await page.getByRole("button", { name: "Reopen Vardel Recorder" }).click();
        await page.getByRole("alert").filter({ hasText: "Finish the recording" }).waitFor();
      },
      check: async (page) => {
        assert.equal(await text(page.getByRole("heading", { level: 1 })), "Permissions");
        await page.getByText("Already in an X11 session? Press Reopen.").waitFor();
        assert.equal(await page.getByRole("button", { name: "Open Settings for Screen Recording" }).count(), 0);
        assert.equal(await text(page.getByRole("button", { name: "Open Settings for Microphone" })), "Settings");
        assert.equal(await text(page.getByRole("listitem", { name: "Input Monitoring" }).getByText("Allowed")), "Allowed");
        assert.equal(await page.getByRole("alert").count(), 2);
        assert.equal(await page.getByRole("button", { name: "Reopen Vardel Recorder" }).isEnabled(), true);
        assert.equal(await page.getByRole("button", { name: "Done" }).isDisabled(), true);
      },
    });
  });

  it("offers off macOS no settings for screen recording and click tracking, only what to do", async () => {
    await showBoth("permissions-wayland", "permissions", {
      query: { prompted: "yes" },
      handlers: { check_permissions: () => ({ json: { screen: "denied", microphone: "granted", input_monitoring: "denied" } }) },
      check: async (page) => {
        const screenRow = page.getByRole("listitem", { name: "Screen Recording" });
        await screenRow.getByText("Already in an X11 session? Press Reopen.").waitFor();
        assert.equal(
          await text(screenRow.getByRole("listitem").first()),
          "Screen recording needs an X11 session. Log out, choose GNOME on Xorg (or another X11 session) on the login screen, and log in again.",
        );
        const clicksRow = page.getByRole("listitem", { name: "Input Monitoring" });
        await clicksRow.getByText("Click tracking needs an X11 session with the RECORD extension.").waitFor();
        // Reopen can help (a session that became readable); a settings pane cannot.
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Reopen", "Done"]);
      },
    });
  });

  it("brings a failed Settings and a failed Reopen into view and to the keyboard's place", async () => {
    const { page } = await open("permissions", {
      query: { prompted: "yes" },
      handlers: {
        check_permissions: () => ({ json: { screen: "denied", microphone: "denied", input_monitoring: "denied" } }),
        open_permission_settings: () => appError("rejected", "Could not open Settings. Open your desktop's sound settings yourself."),
        relaunch_app: () => appError("busy", "Finish the recording or upload first, then reopen Vardel Recorder."),
      },
    });
    try {
      await page.getByRole("button", { name: "Open Settings for Microphone" }).focus();
      await page.keyboard.press("Enter");
      await waitInView(page.getByRole("alert").filter({ hasText: "Could not open Settings." }));
      await page.screenshot({ path: join(SCREENSHOTS, "screen-permissions-settings-failed-light.png") });
      await page.evaluate(() => (document.querySelector("main").scrollTop = 0));
      await page.getByRole("button", { name: "Reopen Vardel Recorder" }).focus();
      await page.keyboard.press("Enter");
      await waitInView(page.getByRole("alert").filter({ hasText: "Finish the recording" }));
    } finally {
      await page.close();
    }
  });

  it("keeps the keyboard's place in a row whose Allow goes away", async () => {
    let microphone = "unknown";
    const { page } = await open("permissions", {
      handlers: {
        check_permissions: () => ({ json: { screen: "denied", microphone, input_monitoring: "unknown" } }),
        request_permission: ({ kind }) => {
          if (kind === "microphone") microphone = "granted";
          return { json: { screen: "denied", microphone, input_monitoring: "unknown" } };
        },
      },
    });
    // Where the focus is, once it has come to rest in the row (or 5 s went by).
    const focused = async (row) => {
      const where = () => {
        const el = document.activeElement;
        return [el.closest("li[aria-labelledby]")?.getAttribute("aria-labelledby") ?? el.tagName, el.textContent];
      };
      await page.waitForFunction((id) => document.activeElement?.closest(`li[aria-labelledby="${id}"]`), row, { timeout: 5000 }).catch(() => {});
      return page.evaluate(where);
    };
    try {
      // Refused in a Wayland session: the focus goes to the steps, just before Reopen.
      await page.getByRole("button", { name: "Allow Screen Recording" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Reopen Vardel Recorder" }).waitFor();
      const [row, help] = await focused("permission-screen");
      assert.equal(row, "permission-screen");
      assert.match(help, /^Screen recording needs an X11 session\..*Already in an X11 session\? Press Reopen\.Reopen$/);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Reopen Vardel Recorder");
      // Allowed at once: the focus lands on the row's new state.
      await page.getByRole("button", { name: "Allow Microphone" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("listitem", { name: "Microphone" }).getByText("Allowed").waitFor();
      assert.deepEqual(await focused("permission-microphone"), ["permission-microphone", "Allowed"]);
      // Still not allowed: no settings pane here, so the focus goes to what to do instead.
      await page.getByRole("button", { name: "Allow Input Monitoring" }).focus();
      await page.keyboard.press("Enter");
      await page.getByText("Click tracking needs an X11 session with the RECORD extension.").waitFor();
      assert.deepEqual(await focused("permission-input_monitoring"), [
        "permission-input_monitoring",
        "Click tracking needs an X11 session with the RECORD extension.",
      ]);
    } finally {
      await page.close();
    }
  });

  it("follows a permission granted elsewhere without any action, and stays until Done", async () => {
    let state = { screen: "denied", microphone: "unknown", input_monitoring: "unknown" };
    const { page, calls } = await open("permissions", { handlers: { check_permissions: () => ({ json: state }) } });
    try {
      await page.getByRole("button", { name: "Allow Input Monitoring" }).click();
      await page.getByText("Click tracking needs an X11 session with the RECORD extension.").waitFor();
      assert.deepEqual(calls.find((c) => c.command === "request_permission").args, { kind: "input_monitoring" });
      state = granted;
      await page.getByRole("heading", { name: "You're all set" }).waitFor();
      assert.equal(await page.getByText("Allowed").count(), 3);
      await page.screenshot({ path: join(SCREENSHOTS, "screen-permissions-all-set-light.png") });
      await page.getByRole("button", { name: "Done" }).click();
      assert.deepEqual(await page.evaluate(() => window.__galleryCalls), ["continue"]);
    } finally {
      await page.close();
    }
  });

  it("is all set in the dark theme too", async () => {
    await showBoth("permissions-all-set", "permissions", {
      check: async (page) => {
        await page.getByRole("heading", { name: "You're all set" }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Done" }).isEnabled(), true);
      },
    });
  });
});

describe("sign-in screen", () => {
  it("idle", async () => {
    await showBoth("signin", "signin", {
      check: async (page) => {
        assert.equal(await text(page.getByRole("heading", { level: 1 })), "Vardel Recorder");
        await page.getByText("You approve the sign-in in your browser. No password is typed here.").waitFor();
      },
    });
  });

  it("starting, with Cancel", async () => {
    await showBoth("signin-starting", "signin", {
      handlers: { sign_in_start: never },
      prepare: async (page) => page.getByRole("button", { name: "Sign in" }).click(),
      check: async (page) => {
        assert.equal(await page.getByRole("button", { name: "Opening your browser…" }).isDisabled(), true);
        await page.getByRole("button", { name: "Cancel" }).waitFor();
      },
    });
  });

  it("waiting, with the browser closed, a long address and a failed reopen", async () => {
    await showBoth("signin-waiting", "signin", {
      handlers: { reopen_sign_in: () => appError("browser", "Your browser did not open. Open the address shown yourself.") },
      prepare: async (page) => {
        await page.getByRole("button", { name: "Sign in" }).click();
        await page.getByRole("button", { name: "Open the sign-in page again" }).click();
        await page.getByRole("alert").filter({ hasText: "Your browser did not open." }).waitFor();
      },
      check: async (page) => {
        await page.getByRole("img", { name: "Code W D J B - M J H T" }).waitFor();
        assert.equal(await text(page.getByRole("status")), "Waiting for you to approve in the browser…");
        // The spinner stays beside the first word of its text, also on two lines.
        const spinner = await page.getByRole("status").evaluate((status) => {
          const words = [...status.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
          const range = document.createRange();
          range.selectNodeContents(words);
          const lines = [...range.getClientRects()];
          const icon = status.querySelector("svg").getBoundingClientRect();
          return {
            lines: new Set(lines.map((r) => Math.round(r.top))).size,
            gap: lines[0].left - icon.right,
            offset: Math.abs((lines[0].top + lines[0].bottom) / 2 - (icon.top + icon.bottom) / 2),
          };
        });
        assert.equal(spinner.lines, 2);
        assert.ok(spinner.gap >= 0 && spinner.gap <= 12, `spinner ${spinner.gap} px from its text`);
        assert.ok(spinner.offset <= 4, `spinner ${spinner.offset} px off its line`);

        assert.equal(await page.getByText(LINK.connect_url).count(), 2);
        assert.deepEqual(await page.getByRole("alert").allTextContents(), [
          "Your browser didn't open. Go to this address to sign in:",
          "Your browser did not open. Open the address shown yourself.",
        ]);
      },
    });
  });

  for (const [code, file, title] of [
    ["expired", "signin-expired", "Sign-in link expired"],
    ["already_used", "signin-used", "This sign-in link was already used"],
    ["keychain_unavailable", "signin-failed", "Vardel Recorder"],
  ]) {
    it(`after the native side reports ${code}`, async () => {
      await showBoth(file, "signin", {
        prepare: async (page, calls) => {
          await page.getByRole("button", { name: "Sign in" }).click();
          await page.getByRole("img", { name: /^Code / }).waitFor();
          while (calls.filter((c) => c.command === "plugin:event|listen").length < 2) await page.waitForTimeout(10);
          await emit(page, "auth://failed", { code });
          await page.getByRole("heading", { name: title }).waitFor();
        },
        check: async (page) => {
          if (code === "keychain_unavailable") {
            assert.equal(
              await text(page.getByRole("alert")),
              "The system keychain is not available, so the sign-in cannot be saved.",
            );
          } else {
            await page.getByRole("button", { name: "Try again" }).waitFor();
          }
        },
      });
    });
  }
});

describe("countdown and busy views", () => {
  it("counts down with Cancel and the Esc hint", async () => {
    await showBoth("countdown", "countdown", {
      check: async (page) => {
        const number = page.getByText("3", { exact: true });
        assert.equal(await number.evaluate((el) => el.parentElement.getAttribute("aria-live")), "assertive");
        await page.getByText("This window hides while you record.").waitFor();
        await page.getByRole("button", { name: "Cancel" }).click();
        assert.deepEqual(await page.evaluate(() => window.__galleryCalls), ["cancel countdown"]);
      },
    });
  });

  for (const [screen, label] of [
    ["starting", "Starting the recording…"],
    ["stopping", "Finishing the recording…"],
  ]) {
    it(`while ${screen}`, async () => {
      await showBoth(screen, screen, {
        check: async (page) => assert.equal(await text(page.getByRole("status")), label),
      });
    });
  }
});

describe("recording views", () => {
  it("recording", async () => {
    await showBoth("recording", "recording", {
      check: async (page) => {
        assert.equal(await text(page.getByRole("timer", { name: "Elapsed time" })), "12:34");
        assert.equal(
          await text(page.getByText(/^Stop with/)),
          "Stop with Ctrl+Shift+2 or the Vardel icon in the system tray. Pause with Ctrl+Shift+1.",
        );
        await page.getByRole("button", { name: "Stop recording" }).click();
        await page.getByRole("button", { name: "Pause recording" }).click();
        assert.deepEqual(await page.evaluate(() => window.__galleryCalls), ["stop", "pause"]);
      },
    });
  });

  it("recording with every notice, an error and a pause in flight", async () => {
    await showBoth("recording-notices", "recording-notices", {
      check: async (page) => {
        assert.equal(await text(page.getByRole("timer", { name: "Elapsed time" })), "1:02:05");
        assert.equal(await page.getByRole("button", { name: "Pause recording" }).isDisabled(), true);
        assert.equal(await text(page.getByRole("alert")), "Could not pause the recording. Try again.");
        assert.equal(await text(page.getByRole("status")), "Approaching the upload limit (500 MB)");
        await page.getByText("Pause shortcut unavailable").waitFor();
      },
    });
  });

  it("recording with the cancel confirmation open", async () => {
    await showBoth("recording-cancel-confirm", "recording", {
      prepare: async (page) => {
        await page.getByRole("button", { name: "Cancel recording" }).click();
        await page.getByText("Discard this recording? It is deleted and not uploaded.").waitFor();
      },
      check: async (page) => {
        await page.getByRole("button", { name: "Keep recording" }).waitFor();
      },
    });
  });

  it("paused, and paused while resuming with notices", async () => {
    await showBoth("paused", "paused", {
      check: async (page) => {
        assert.equal(await text(page.getByRole("timer", { name: "Recorded so far" })), "01:01");
        await page.getByRole("button", { name: "Resume recording" }).click();
        assert.deepEqual(await page.evaluate(() => window.__galleryCalls), ["resume"]);
      },
    });
    await showBoth("paused-notices", "paused-notices", {
      check: async (page) => {
        assert.equal(await page.getByRole("button", { name: "Resume recording" }).isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Stop recording" }).isDisabled(), true);
        assert.equal(
          await text(page.getByText(/^Stop with/)),
          "Stop with the Vardel icon in the system tray. Resume with Ctrl+Shift+1.",
        );
      },
    });
  });

  it("stopped unexpectedly, with and without a recording", async () => {
    await showBoth("recording-failed", "recording-failed", {
      check: async (page) => {
        await page.getByText(/^What was recorded up to then \(2:05\)/).waitFor();
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Upload", "Upload later", "Discard"]);
        // Leaving it for later keeps it; so does Escape.
        await page.getByRole("button", { name: "Upload later" }).click();
        await page.keyboard.press("Escape");
        assert.deepEqual(await page.evaluate(() => window.__galleryCalls), ["back", "back"]);
      },
    });
    // A long reason: every control stays within reach.
    await showBoth("recording-failed-long", "recording-failed", { query: { message: FOLDER_MESSAGE } });
    await showBoth("recording-failed-confirm", "recording-failed", {
      prepare: async (page) => page.getByRole("button", { name: "Discard" }).click(),
      check: async (page) => page.getByText("Delete the partial recording from this computer?").waitFor(),
    });
    await showBoth("recording-failed-nothing", "recording-failed-nothing", {
      check: async (page) => {
        await page.getByText("Nothing was saved.").waitFor();
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Back"]);
      },
    });
  });

  it("uploaded, and uploaded with notices, a long name and a failed open", async () => {
    await showBoth("uploaded", "uploaded", {
      check: async (page) => {
        assert.equal(await text(page.getByText(/^It's in/)), "It's in Acme. A copy stays on this computer.");
      },
      prepare: async (page, calls) => {
        await page.getByRole("button", { name: "Open in Vardel" }).click();
        await page.getByRole("button", { name: "Show file" }).click();
        await page.getByRole("button", { name: "New recording" }).click();
        await page.waitForFunction(() => window.__galleryCalls.includes("new"));
        const sent = calls.filter((c) => c.command === "open_project" || c.command === "reveal_recording");
        assert.deepEqual(sent.map((c) => c.args), [{ projectUrl: "http://localhost:25410/projects/p-1" }, { id: "s-1" }]);
        assert.equal(await page.getByRole("alert").count(), 0);
      },
    });
    await showBoth("uploaded-notices", "uploaded", {
      query: { long: "1" },
      handlers: {
        open_project: () => appError("browser", "Your browser did not open. Open the address shown yourself."),
        reveal_recording: () => appError("not_found", "The recording file is no longer on this computer."),
      },
      prepare: async (page) => {
        await page.getByRole("button", { name: "Open in Vardel" }).click();
        await page.getByRole("button", { name: "Show file" }).click();
        await page.getByRole("alert").nth(1).waitFor();
      },
      check: async (page) => {
        assert.deepEqual(await page.getByRole("alert").allTextContents(), [
          "Your browser did not open. Open the address shown yourself.",
          "The recording file is no longer on this computer.",
        ]);
        // The project's address stands under the failed open, to be selected and opened by hand.
        const address = page.getByText("http://localhost:25410/projects/p-1", { exact: true });
        assert.equal(await address.evaluate((el) => getComputedStyle(el).userSelect), "text");
        await page.getByText("Recording stopped at the upload limit (500 MB)").waitFor();
      },
    });
  });
});

describe("upload views", () => {
  it("uploading before the total is known", async () => {
    await showBoth("uploading", "uploading", {
      check: async (page) => {
        assert.equal(await text(page.getByRole("status")), "Getting ready…0%");
        const bar = page.getByRole("progressbar", { name: "Upload progress" });
        assert.equal(await bar.getAttribute("aria-valuenow"), "0");
        const [track, fill] = await bar.evaluate((el) => [el.clientWidth, el.firstElementChild.getBoundingClientRect().width]);
        assert.ok(Math.abs(fill - track * 0.02) < 1, `fill ${fill} of ${track}`);
      },
    });
  });

  it("uploading halfway with notices and a failed cancel", async () => {
    await showBoth("uploading-notices", "uploading-notices", {
      check: async (page) => {
        assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "50");
        assert.equal(await text(page.getByRole("alert")), "Could not cancel the upload. Try again.");
        await page.getByRole("button", { name: "Cancel upload" }).waitFor();
      },
    });
  });

  it("failed, signed out and of another workspace", async () => {
    await showBoth("upload-failed", "upload-failed", {
      check: async (page) => {
        await page.getByRole("heading", { name: "Upload didn't finish" }).waitFor();
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Retry", "Show file", "Back"]);
      },
    });
    await showBoth("upload-failed-signed-out", "upload-failed", {
      query: { code: "signed_out", message: "You are signed out. Sign in again to upload." },
      check: async (page) => {
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Sign in", "Show file", "Back"]);
      },
    });
    const other = { code: "other_workspace", message: "This recording was made in another workspace than the one you are signed in to." };
    await showBoth("upload-other-workspace", "upload-failed", {
      query: other,
      check: async (page) => {
        assert.deepEqual(await page.getByRole("button").allTextContents(), ["Upload to this workspace", "Discard", "Back"]);
      },
    });
    await showBoth("upload-other-workspace-confirm", "upload-failed", {
      query: other,
      handlers: { discard_pending: () => appError("busy", "That recording is being uploaded. Cancel the upload first.") },
      prepare: async (page) => {
        await page.getByRole("button", { name: "Discard" }).click();
        await page.getByRole("button", { name: "Delete" }).click();
        await page.getByRole("alert").waitFor();
      },
      check: async (page) => {
        await page.getByText("Delete it from this computer? This can't be undone.").waitFor();
        assert.equal(await page.getByRole("button", { name: "Delete" }).isEnabled(), true);
        // The reason, under the buttons, is brought into the window.
        await waitInView(page.getByRole("alert"));
      },
    });
  });
});
