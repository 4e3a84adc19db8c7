// The page's side of the bridge to the native program.
//
// A command is a POST of its JSON argument object to `{base}/{command}`; the native side answers
// 200 with the JSON result, 400 with a JSON `AppError`, or 400 with a plain-text refusal (unknown
// command, missing argument, access check). Events are delivered by the native side calling
// `window.__vardelEvent(name, payloadJson)`; `listen` registers interest with
// "plugin:event|listen" and dispatches each delivery to the page's own handlers.
//
// Everything here runs on the page's one thread. Nothing is retried, cached or timed out: callers
// catch rejections and pass them through `normalizeError`.

export type AppError = { code: string; message: string };

export const UNKNOWN_ERROR: AppError = {
  code: "unknown",
  message: "Something went wrong. Try again.",
};

/** Turns whatever a failed call threw into an `AppError` holding only `code` and `message`. */
export function normalizeError(value: unknown): AppError {
  if (typeof value === "object" && value !== null && "code" in value && "message" in value) {
    const { code, message } = value as { code: unknown; message: unknown };
    if (typeof code === "string" && typeof message === "string") return { code, message };
  }
  return { ...UNKNOWN_ERROR };
}

/** Inside the program the page is served from `vardel:`; anywhere else (tests) over HTTP. */
function bridgeBase(): string {
  return typeof location !== "undefined" && location.protocol === "vardel:"
    ? "ipc://localhost"
    : "http://ipc.localhost";
}

export type Args = Record<string, unknown>;

/**
 * Calls a command once. Resolves with its JSON result (null when it answers nothing); rejects
 * with the `AppError` object for a failure of the command, with the refusal text when the call
 * was refused, or with the transport's own error when the bridge could not be reached.
 */
export async function invoke<T>(command: string, args: Args = {}): Promise<T> {
  const response = await fetch(`${bridgeBase()}/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const isJson = (response.headers.get("Content-Type") ?? "").includes("application/json");
  const text = await response.text();
  if (response.ok) return (text === "" ? null : JSON.parse(text)) as T;
  throw isJson ? JSON.parse(text) : text;
}

export type BridgeEvent<T> = { event: string; payload: T };
export type Unlisten = () => Promise<void>;
type Handler = (event: BridgeEvent<unknown>) => void;

// Page-side handlers by event name. A handler is registered before its native registration is
// answered, so an event delivered in between is not lost.
const handlers = new Map<string, Set<Handler>>();

declare global {
  interface Window {
    __vardelEvent?: (name: string, payloadJson: string) => void;
  }
}

function deliver(name: string, payloadJson: string): void {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    return;
  }
  for (const handler of [...set]) handler({ event: name, payload });
}

if (typeof window !== "undefined") window.__vardelEvent = deliver;

function removeHandler(name: string, handler: Handler): void {
  const set = handlers.get(name);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) handlers.delete(name);
}

/**
 * Listens to an event; resolves to the stop-listening function once the native side answered
 * the registration. Stopping removes the page-side handler first, then the native registration.
 */
export async function listen<T>(name: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  const h = handler as Handler;
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(h);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event: name });
  } catch (error) {
    removeHandler(name, h);
    throw error;
  }
  return async () => {
    removeHandler(name, h);
    await invoke<null>("plugin:event|unlisten", { event: name, eventId });
  };
}

/** Like `listen`, with the handler called with the event's payload alone. */
export function onEvent<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(name, (event) => handler(event.payload));
}

/**
 * Tears down a subscription made with `onEvent`: waits for the registration (which may still be
 * in flight) and then stops listening. Failures of either step are dropped.
 */
export function unsubscribe(pending: Promise<Unlisten>): void {
  pending.then((stop) => stop()).catch(() => {});
}
