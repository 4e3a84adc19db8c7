// Formatters shared by the screens. Numbers arrive as the native side sends them: milliseconds
// and bytes. The locale formats are built on first use, once: most screens show no size or
// date, and the page does not pay for the locale data until one does.

const MEBIBYTE = 1_048_576;

function once<T>(make: () => T): () => T {
  let made: T | undefined;
  return () => (made ??= make());
}

const unitFormat = (unit: string, digits: number) =>
  once(
    () =>
      new Intl.NumberFormat(undefined, {
        style: "unit",
        unit,
        unitDisplay: "short",
        minimumFractionDigits: digits,
        maximumFractionDigits: digits,
      }),
  );
const kilobytes = unitFormat("kilobyte", 0);
const megabytes = unitFormat("megabyte", 1);
const gigabytes = unitFormat("gigabyte", 1);
const dateTime = once(() => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }));

const two = (n: number) => String(n).padStart(2, "0");

/** h:mm:ss from an hour on; below it m:ss, or mm:ss with `padMinutes`. */
export function formatClock(seconds: number, padMinutes: boolean): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60) % 60;
  const secs = two(seconds % 60);
  if (hours > 0) return `${hours}:${two(minutes)}:${secs}`;
  return `${padMinutes ? two(minutes) : minutes}:${secs}`;
}

/** The live timer: whole seconds that have passed. */
export function formatElapsed(ms: number): string {
  return formatClock(Math.max(0, Math.floor(ms / 1000)), true);
}

/** A stored length: rounded to the nearest second, halves up. */
export function formatDuration(ms: number): string {
  return formatClock(Math.max(0, Math.round(ms / 1000)), false);
}

/**
 * Megabytes with one digit, from 1024 of them gigabytes. Below a tenth of a megabyte, where that
 * digit would read 0.0, whole kilobytes: at least 1 for a file that holds anything.
 */
export function formatSize(bytes: number): string {
  const mb = bytes / MEBIBYTE;
  if (mb < 0.1) return kilobytes().format(bytes > 0 ? Math.max(1, Math.round(bytes / 1024)) : 0);
  return mb < 1024 ? megabytes().format(mb) : gigabytes().format(mb / 1024);
}

/** The locale's medium date and short time in the computer's time zone; "" when unparsable. */
export function formatDate(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? "" : dateTime().format(date);
}

export function percentOf(sent: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((sent / total) * 100));
}
