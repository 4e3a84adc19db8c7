// Opens a page in the system's Chromium (headless, never a downloaded browser) and plays the
// <video id="recording"> on it: loads its metadata, seeks to the middle, plays muted until the
// time moves. Prints one JSON line: {name, duration, seekedTo, readyState, error}. Every wait
// ends within 20 s.
//
//   node play_video.mjs URL
import { chromium } from "playwright-core";

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required"],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(process.argv[2]);
  const result = await page.evaluate(async () => {
    const video = document.getElementById("recording");
    const failed = new Promise((resolve) => video.addEventListener("error", () => resolve("error"), { once: true }));
    const timeout = new Promise((resolve) => setTimeout(() => resolve("timeout"), 20000));
    const reached = (name) => Promise.race([new Promise((resolve) => video.addEventListener(name, () => resolve(name), { once: true })), failed, timeout]);
    const out = { name: document.getElementById("name").textContent };
    if (video.readyState < 1 && (await reached("loadedmetadata")) !== "loadedmetadata") return { ...out, error: video.error?.code ?? "timeout" };
    out.duration = video.duration;
    // A file that states no length (Infinity) cannot be sought in by its middle.
    if (!Number.isFinite(video.duration)) return { ...out, duration: String(video.duration), error: "no duration" };
    const seeked = reached("seeked");
    video.currentTime = video.duration / 2;
    if ((await seeked) !== "seeked") return { ...out, error: video.error?.code ?? "timeout" };
    out.seekedTo = video.currentTime;
    video.muted = true;
    const playing = reached("timeupdate");
    await video.play();
    if ((await playing) !== "timeupdate") return { ...out, error: video.error?.code ?? "timeout" };
    out.readyState = video.readyState;
    out.error = video.error?.code ?? null;
    return out;
  });
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
