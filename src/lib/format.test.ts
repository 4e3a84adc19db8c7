import { describe, expect, it } from "vitest";
import { formatClock, formatDate, formatDuration, formatElapsed, formatSize, percentOf } from "./format";

describe("clock formatting", () => {
  it.each([
    [formatElapsed, 0, "00:00"],
    [formatElapsed, 59_999, "00:59"],
    [formatElapsed, 60_000, "01:00"],
    [formatElapsed, -5_000, "00:00"],
    [formatElapsed, 3_600_000, "1:00:00"],
    [formatElapsed, 36_000_000 + 61_000, "10:01:01"],
    [formatDuration, 0, "0:00"],
    [formatDuration, 7_000, "0:07"],
    [formatDuration, 59_500, "1:00"],
    [formatDuration, 754_000, "12:34"],
    [formatDuration, 3_599_499, "59:59"],
    [formatDuration, 3_599_500, "1:00:00"],
    [formatDuration, 3_723_000, "1:02:03"],
    [formatDuration, -1_000, "0:00"],
  ])("%o of %d ms is %s", (format, ms, text) => {
    expect(format(ms)).toBe(text);
  });

  it("pads minutes only when asked", () => {
    expect(formatClock(65, true)).toBe("01:05");
    expect(formatClock(65, false)).toBe("1:05");
    expect(formatClock(3_665, false)).toBe("1:01:05");
  });
});

describe("formatSize", () => {
  it.each([
    [524_288_000, "500.0 MB"],
    [1_073_741_824, "1.0 GB"],
    [1_073_741_823, "1,024.0 MB"],
    [1_610_612_736, "1.5 GB"],
    // A tenth of a megabyte and up keeps its one digit; below it, whole kilobytes.
    [104_858, "0.1 MB"],
    [104_857, "102 kB"],
    [53_248, "52 kB"],
    [1_536, "2 kB"],
    [1, "1 kB"],
    [0, "0 kB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatDate", () => {
  it("is empty for a text that is not a date", () => {
    expect(formatDate("yesterday-ish")).toBe("");
    expect(formatDate("")).toBe("");
  });

  it("shows a UTC stamp in the locale's medium date and short time", () => {
    const text = formatDate("2026-01-05T09:03:07Z");
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(
      new Date(Date.UTC(2026, 0, 5, 9, 3, 7)),
    );
    expect(text).toBe(expected);
    expect(text).toContain("2026");
  });
});

describe("percentOf", () => {
  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [150, 100, 100],
    [1, 3, 33],
    [2, 3, 67],
    [0, 10, 0],
  ])("%d of %d is %d", (sent, total, percent) => {
    expect(percentOf(sent, total)).toBe(percent);
  });
});
