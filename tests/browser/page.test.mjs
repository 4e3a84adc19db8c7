// The built page in Chromium, served under the shipped policy, with the bridge routed.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { accessibilityFaults, launchBrowser, routeBridge, SCREENSHOTS } from "./harness.mjs";
import { scriptHashes, servePage } from "./server.mjs";

const DIST = resolve("dist");
const account = { workspace_name: "Acme", device_name: "Test Laptop" };
const status = (state, extra = {}) => ({ current_version: "0.2.2", state, ...extra });

let server;
let browser;

before(async () => {
  server = await servePage(DIST);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page with the bridge routed and, when given, local storage set before loading. */
async function openPage({ handlers = {}, storage = null, blockModule = false } = {}) {
  const page = await browser.context.newPage();
  const calls = await routeBridge(page, {
    current_account: () => ({ json: account }),
    update_status: () => ({ json: status("idle") }),
    ...handlers,
  });
  if (blockModule) await page.route("**/assets/*.js", (route) => route.abort());
  // Note the root element's classes at the moment the body element appears, that is before
  // anything of the body can be painted.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.body) {
        window.__classAtBody = document.documentElement.className;
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`${server.origin}/`);
  await page.evaluate(() => localStorage.clear());
  if (storage) {
    await page.evaluate((values) => {
      for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
    }, storage);
  }
  await page.reload();
  return { page, calls };
}

const bodyColour = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe("the built page", () => {
  it("has one module, one style sheet, the theme script and the icon, and nothing inline", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    const head = html.slice(html.indexOf("<head>"), html.indexOf("</head>"));
    const order = [...head.matchAll(/<(link|script)\b[^>]*>/g)].map((m) => m[0]);
    assert.equal(order.length, 4);
    assert.match(order[0], /rel="icon" type="image\/svg\+xml" href="\/brand\/vardel-icon\.svg"/);
    assert.match(order[1], /^<script src="\/theme-init\.js"><\/script>|^<script src="\/theme-init\.js">/);
    assert.match(order[2], /type="module" crossorigin src="\/assets\/index-[\w-]+\.js"/);
    assert.match(order[3], /rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css"/);
    assert.doesNotMatch(html, /<style|<script>|\sstyle="/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    assert.equal(scriptHashes(DIST).length, 2);
  });

  it("serves the policy with the hashes of the built scripts, the module's first", async () => {
    const response = await fetch(`${server.origin}/`);
    const policy = response.headers.get("content-security-policy");
    const html = await response.text();
    const module = /src="(\/assets\/[^"]+\.js)"/.exec(html)[1];
    const { createHash } = await import("node:crypto");
    const hash = (path) => `'sha256-${createHash("sha256").update(readFileSync(join(DIST, path))).digest("base64")}'`;
    assert.match(policy, new RegExp(`script-src 'self' ${hash(module)} ${hash("/theme-init.js")}(;|$)`.replaceAll("+", "\\+")));
    assert.match(policy, /style-src 'self' 'unsafe-inline'/);
    const script = await fetch(`${server.origin}/theme-init.js`);
    assert.equal(script.headers.get("content-security-policy"), null);
  });
});

describe("theme before the first paint", () => {
  for (const [stored, theme, colour] of [
    ["dark", "dark", "rgb(26, 25, 22)"],
    ["Dark", "light", "rgb(250, 248, 243)"],
    [null, "light", "rgb(250, 248, 243)"],
  ]) {
    it(`stored ${JSON.stringify(stored)} paints ${theme} without the module`, async () => {
      const { page } = await openPage({ storage: stored === null ? null : { "vardel-theme": stored }, blockModule: true });
      assert.equal(await page.evaluate(() => window.__classAtBody), theme);
      assert.equal(await bodyColour(page), colour);
      assert.equal(await page.locator("#root").innerHTML(), "");
      await page.screenshot({ path: join(SCREENSHOTS, `first-paint-${stored ?? "none"}.png`) });
      await page.close();
    });
  }
});

describe("the content security policy", () => {
  it("refuses a fetch to the page's own origin and an inline script, and lets the bridge through", async () => {
    const { page, calls } = await openPage();
    await page.getByRole("button", { name: "Menu" }).waitFor();
    assert.ok(calls.some((c) => c.command === "current_account"));
    const ownOrigin = await page.evaluate(() =>
      fetch("/index.html").then(
        () => "fetched",
        (error) => `refused: ${error.name}`,
      ),
    );
    assert.equal(ownOrigin, "refused: TypeError");
    const inline = await page.evaluate(() => {
      window.__inlineRan = false;
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      return window.__inlineRan;
    });
    assert.equal(inline, false);
    await page.close();
  });
});

describe("shell and settings menu", () => {
  for (const theme of ["light", "dark"]) {
    it(`lays out the header and the open menu at 360 × 520 (${theme})`, async () => {
      const { page } = await openPage({ storage: { "vardel-theme": theme } });
      const trigger = page.getByRole("button", { name: "Menu" });
      await trigger.waitFor();
      const header = await page.locator("header").boundingBox();
      assert.deepEqual([header.x, header.y, header.width, header.height], [0, 0, 360, 48]);
      const visibleMarks = await page.locator("header img:visible").evaluateAll((imgs) =>
        imgs.map((img) => [img.getAttribute("src"), img.getBoundingClientRect().height]),
      );
      const mark = theme === "dark" ? "/brand/vardel-logo-on-dark.svg" : "/brand/vardel-logo.svg";
      assert.deepEqual(visibleMarks, [[mark, 20]]);
      const triggerBox = await trigger.boundingBox();
      assert.deepEqual([triggerBox.width, triggerBox.height], [32, 32]);
      await page.screenshot({ path: join(SCREENSHOTS, `shell-${theme}.png`) });

      await trigger.click();
      const menu = page.getByRole("menu");
      await menu.waitFor();
      const box = await menu.boundingBox();
      assert.equal(box.width, 256);
      assert.equal(Math.round(box.y), Math.round(triggerBox.y + triggerBox.height + 4));
      assert.equal(Math.round(box.x + box.width), Math.round(triggerBox.x + triggerBox.width));
      assert.ok(box.y + box.height <= 520, "the menu fits in the window");
      const themeEntry = theme === "dark" ? "Light theme" : "Dark theme";
      for (const name of ["Check for updates…", "Sign out", themeEntry]) {
        await page.getByRole("menuitem", { name }).waitFor();
      }
      await page.getByText("Signed in on Test Laptop").waitFor();
      await page.getByText("Version 0.2.2 · Beta").waitFor();
      await page.screenshot({ path: join(SCREENSHOTS, `menu-${theme}.png`) });
      await page.close();
    });
  }

  it("keeps a setting and the theme across a reload", async () => {
    const { page } = await openPage();
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Zoom in while I type/ }).click();
    assert.equal(await page.getByRole("menuitemcheckbox", { name: /Zoom in while I type/ }).getAttribute("aria-checked"), "false");
    await page.getByRole("menuitem", { name: "Dark theme" }).click();
    await page.getByRole("menu").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.documentElement.className), "dark");
    await page.reload();
    assert.equal(await page.evaluate(() => window.__classAtBody), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("vardel-recorder-zoom-on-typing")), "off");
    await page.getByRole("button", { name: "Menu" }).click();
    assert.equal(await page.getByRole("menuitemcheckbox", { name: /Zoom in while I type/ }).getAttribute("aria-checked"), "false");
    await page.close();
  });

  it("shows the theme button and no menu when nobody is signed in", async () => {
    const { page } = await openPage({ handlers: { current_account: () => ({ json: null }) } });
    const toggle = page.getByRole("button", { name: "Switch to dark theme" });
    await toggle.click();
    await page.getByRole("button", { name: "Switch to light theme" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Menu" }).count(), 0);
    await page.close();
  });
});

describe("pop-ups over the page", () => {
  const devices = {
    list_displays: () => ({ json: [{ id: 1, name: "Built-in Display", width: 1280, height: 800 }] }),
    list_microphones: () => ({ json: [{ id: "mic-1", name: "Headset" }] }),
    check_permissions: () => ({ json: { screen: "granted", microphone: "granted", input_monitoring: "granted" } }),
    list_pending: () => ({ json: [] }),
  };

  // While a pop-up is open the page behind it is hidden from assistive technology; nothing
  // hidden may keep or take the focus, and closing gives the focus back to what opened it.
  for (const [name, open, close] of [
    ["the settings menu", (page) => page.getByRole("button", { name: "Menu" }).click(), (page) => page.keyboard.press("Escape")],
    ["the screen select", (page) => page.getByRole("combobox", { name: "Screen" }).click(), (page) => page.keyboard.press("Escape")],
  ]) {
    it(`leaves nothing focusable hidden behind ${name}, and the focus comes back`, async () => {
      const { page } = await openPage({ handlers: devices });
      await page.getByRole("button", { name: "Menu" }).waitFor();
      await page.getByRole("combobox", { name: "Screen" }).waitFor();
      assert.deepEqual(await accessibilityFaults(page), []);
      await open(page);
      await page.locator("[role=menu], [role=listbox]").waitFor();
      assert.deepEqual(await accessibilityFaults(page), []);
      await close(page);
      await page.locator("[role=menu], [role=listbox]").waitFor({ state: "detached" });
      await page.waitForFunction(() => !document.getElementById("root").hasAttribute("inert"));
      const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.getAttribute("role"));
      assert.ok(focused === "Menu" || focused === "combobox", `focus on ${focused}`);
      assert.deepEqual(await accessibilityFaults(page), []);
      await page.close();
    });
  }
});

describe("motion and focus", () => {
  it("shortens every animation and transition when reduced motion is asked for", async () => {
    const never = new Promise(() => {});
    const { page } = await openPage({ handlers: { current_account: () => never } });
    const spinner = page.getByRole("status").filter({ hasText: "Loading" }).locator("svg");
    await spinner.waitFor();
    const timing = () =>
      spinner.evaluate((svg) => [getComputedStyle(svg).animationName, parseFloat(getComputedStyle(svg).animationDuration)]);
    assert.deepEqual(await timing(), ["spin", 1]);
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await timing(), ["spin", 0.00001]);
    await page.close();
  });

  it("draws the button's own ring instead of the global outline on keyboard focus", async () => {
    const { page } = await openPage({ handlers: { current_account: () => ({ json: null }) } });
    const toggle = page.getByRole("button", { name: "Switch to dark theme" });
    await toggle.waitFor();
    // The screen holds the focus at its heading; the header's button is one step back.
    await page.getByRole("heading", { name: "Vardel Recorder" }).and(page.locator(":focus")).waitFor();
    await page.keyboard.press("Shift+Tab");
    const style = await toggle.evaluate((button) => {
      const computed = getComputedStyle(button);
      return { focused: document.activeElement === button, outline: computed.outlineStyle, ring: computed.boxShadow };
    });
    assert.equal(style.focused, true);
    assert.equal(style.outline, "none");
    // A 2 px ring in the background colour under a 4 px one in the ring colour.
    assert.match(style.ring, /rgb\(250, 248, 243\) 0px 0px 0px 2px, rgb\(158, 66, 45\) 0px 0px 0px 4px/);
    await page.close();
  });
});

describe("update banner over the bridge", () => {
  it("follows a manual check to its outcome and goes away on Dismiss", async () => {
    const { page, calls } = await openPage({
      handlers: { check_for_update: () => ({ json: status("up_to_date") }) },
    });
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Check for updates…" }).click();
    const banner = page.getByRole("status").filter({ hasText: "You're on the latest version (0.2.2)." });
    await banner.waitFor();
    await page.screenshot({ path: join(SCREENSHOTS, "banner-up-to-date.png") });
    assert.ok(calls.some((c) => c.command === "check_for_update"));
    await page.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    await page.close();
  });

  it("shows a ready update from the status event and reports a refused restart", async () => {
    const refusal = { code: "busy", message: "Finish the recording or upload first, then restart to update." };
    const { page, calls } = await openPage({
      handlers: { install_update: () => ({ status: 400, json: refusal }) },
    });
    await page.getByRole("button", { name: "Menu" }).waitFor();
    await page.waitForFunction(() => typeof window.__vardelEvent === "function");
    assert.ok(calls.some((c) => c.command === "plugin:event|listen" && c.args.event === "update://status"));
    await page.evaluate((payload) => window.__vardelEvent("update://status", JSON.stringify(payload)), status("ready", { version: "0.3.0", notes: null }));
    await page.getByText("Vardel Recorder 0.3.0 is ready").waitFor();
    await page.getByText("Restart to update.").waitFor();
    await page.getByRole("button", { name: "Restart" }).click();
    await page.getByText(refusal.message).waitFor();
    await page.screenshot({ path: join(SCREENSHOTS, "banner-ready-refused.png") });
    await page.close();
  });
});
