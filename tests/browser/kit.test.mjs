// The select, button, alert and notice parts of the kit, built into a page of their own and measured in the
// browser under the shipped policy.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { buildAndServe, SCREENSHOTS } from "./harness.mjs";

let server;
let browser;
let served;

before(async () => {
  served = await buildAndServe("tests/browser/kit");
  ({ server, browser } = served);
});

after(async () => {
  await served?.close();
});

async function open() {
  const page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
  await page.getByRole("combobox", { name: "Long" }).waitFor();
  // The alerts at the end of the page bring themselves into view as they appear; once the last
  // has, the page goes back to its top, where the selects are measured.
  await page.waitForFunction(() => {
    const box = [...document.querySelectorAll("[role='alert']")].at(-1)?.getBoundingClientRect();
    return box !== undefined && box.top >= 0 && box.bottom <= window.innerHeight;
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  return page;
}

describe("select", () => {
  it("scrolls a long list within 384 px with its scroll buttons", async () => {
    const page = await open();
    const trigger = page.getByRole("combobox", { name: "Long" });
    const triggerBox = await trigger.boundingBox();
    assert.equal(triggerBox.height, 36);
    await trigger.click();
    const list = page.getByRole("listbox");
    await list.waitFor();
    await page.getByRole("option", { name: "Long 1", exact: true }).waitFor();
    const content = await page.locator("[data-radix-popper-content-wrapper] > *").boundingBox();
    assert.ok(content.height <= 384, `list ${content.height} px high`);
    assert.ok(content.height > 300, `list ${content.height} px high`);
    assert.ok(Math.abs(content.x - triggerBox.x) < 1, "aligned with the trigger's left edge");
    assert.ok(Math.abs(content.y - (triggerBox.y + triggerBox.height + 4)) < 1, "4 px under the trigger");
    await page.keyboard.press("End");
    await page.getByRole("option", { name: "Long 40" }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll("[data-radix-popper-content-wrapper] [aria-hidden] svg").length > 0);
    await page.screenshot({ path: join(SCREENSHOTS, "kit-select-long.png") });
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    await page.close();
  });

  it("makes a short list as tall as its items and as wide as the trigger, at least 128 px", async () => {
    const page = await open();
    const trigger = page.getByRole("combobox", { name: "Short" });
    const triggerBox = await trigger.boundingBox();
    await trigger.click();
    await page.getByRole("listbox").waitFor();
    const content = await page.locator("[data-radix-popper-content-wrapper] > *").boundingBox();
    const items = await page.getByRole("option").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().height));
    assert.equal(items.length, 2);
    // Two items, 4 px inner padding above and below, a 1 px border.
    assert.equal(Math.round(content.height), Math.round(items[0] + items[1] + 8 + 2));
    assert.ok(triggerBox.width < 128);
    assert.equal(Math.round(content.width), 128);
    await page.close();
  });

  it("draws a disabled trigger and a disabled button at half opacity", async () => {
    const page = await open();
    const trigger = page.getByRole("combobox", { name: "Off" });
    const style = await trigger.evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).cursor]);
    assert.deepEqual(style, ["0.5", "not-allowed"]);
    const button = page.getByRole("button", { name: "Disabled" });
    const buttonStyle = await button.evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).pointerEvents]);
    assert.deepEqual(buttonStyle, ["0.5", "none"]);
    await page.close();
  });
});

describe("alerts and notices", () => {
  it("wraps alerts and notices inside their column, whatever the text", async () => {
    const page = await open();
    const boxes = await page.locator("[data-column] > p").evaluateAll((els) =>
      els.map((el) => {
        const box = el.getBoundingClientRect();
        const column = el.parentElement.getBoundingClientRect();
        return {
          text: el.textContent.slice(0, 20),
          overflow: el.scrollWidth > el.clientWidth,
          outside: box.left < column.left - 0.5 || box.right > column.right + 0.5,
        };
      }),
    );
    assert.equal(boxes.length, 8);
    assert.deepEqual(boxes.filter((b) => b.overflow || b.outside), []);
    await page.close();
  });
});
