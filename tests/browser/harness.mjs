// Drives the system's Chromium (never a downloaded browser) against the served page, with the
// bridge to the native side answered by a routed fake at http://ipc.localhost.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export const SCREENSHOTS = join(process.cwd(), "test-results", "screenshots");

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "vardel-page-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 360, height: 520 },
  });
  context.setDefaultTimeout(15000);
  mkdirSync(SCREENSHOTS, { recursive: true });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Answers the page's bridge calls from `handlers` (command name to a function of the argument
 * object returning { json } or { status, json } or { status, text }). Listener registrations
 * are answered with increasing ids. Returns the list of calls seen.
 */
export async function routeBridge(page, handlers = {}) {
  const calls = [];
  let nextListener = 1;
  const table = {
    "plugin:event|listen": () => ({ json: nextListener++ }),
    "plugin:event|unlisten": () => ({ json: null }),
    ...handlers,
  };
  await page.route("http://ipc.localhost/**", async (route) => {
    const request = route.request();
    const command = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const args = JSON.parse(request.postData() || "{}");
    calls.push({ command, args });
    const handler = table[command];
    const reply = handler ? await handler(args) : { status: 400, text: `Command ${command} not found` };
    const cors = { "Access-Control-Allow-Origin": "*" };
    if (reply.text !== undefined) {
      await route.fulfill({ status: reply.status ?? 400, contentType: "text/plain", body: reply.text, headers: cors });
    } else {
      await route.fulfill({
        status: reply.status ?? 200,
        contentType: "application/json",
        body: JSON.stringify(reply.json ?? null),
        headers: cors,
      });
    }
  });
  return calls;
}

/** Sets local storage for the page's origin before any of its scripts run. */
export async function seedStorage(page, entries) {
  await page.addInitScript((values) => {
    for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
  }, entries);
}

/**
 * Builds a test page of its own (a folder with an index.html, outside the shipped build) into
 * a temporary folder, serves it the way the program serves the page, and starts the browser.
 * Resolves to { server, browser, close }.
 */
export async function buildAndServe(folder) {
  const [{ build }, { default: tailwindcss }, { servePage }] = await Promise.all([
    import("vite"),
    import("@tailwindcss/vite"),
    import("./server.mjs"),
  ]);
  const out = mkdtempSync(join(tmpdir(), "vardel-test-page-"));
  await build({
    configFile: false,
    root: resolve(folder),
    publicDir: resolve("public"),
    plugins: [tailwindcss()],
    logLevel: "silent",
    build: { outDir: out, emptyOutDir: true, modulePreload: { polyfill: false } },
  });
  const server = await servePage(out);
  const browser = await launchBrowser();
  return {
    server,
    browser,
    close: async () => {
      await browser.close();
      await server.close();
      rmSync(out, { recursive: true, force: true });
    },
  };
}

/**
 * axe-core's serious and critical findings on the page as it stands, as "rule: target" texts.
 * The engine is evaluated from outside the page, so the page's policy does not stop it.
 */
export async function accessibilityFaults(page) {
  return page.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source);
    const { violations } = await window.axe.run(document);
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((node) => `${v.id}: ${node.target.join(" ")}`));
  }, AXE_SOURCE);
}
