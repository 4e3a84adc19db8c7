// A stand-in for the native side in unit tests: answers the page's command requests from a table
// of handlers and delivers events the way the native side does.
import { vi } from "vitest";

export type Reply = { status?: number; json?: unknown; text?: string };
export type Handler = (args: Record<string, unknown>) => Reply | Promise<Reply>;
export type Call = { command: string; args: Record<string, unknown> };

export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  let nextListener = 1;
  const table: Record<string, Handler> = {
    "plugin:event|listen": () => ({ json: nextListener++ }),
    "plugin:event|unlisten": () => ({ json: null }),
    ...handlers,
  };
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const prefix = "http://ipc.localhost/";
    if (!url.startsWith(prefix)) throw new TypeError("Failed to fetch");
    const command = decodeURIComponent(url.slice(prefix.length));
    const args = JSON.parse(String(init.body ?? "{}"));
    calls.push({ command, args });
    const handler = table[command];
    const reply = handler ? await handler(args) : { status: 400, text: `Command ${command} not found` };
    const status = reply.status ?? 200;
    if (reply.text !== undefined) {
      return new Response(reply.text, { status, headers: { "Content-Type": "text/plain" } });
    }
    return new Response(JSON.stringify(reply.json ?? null), {
      status,
      headers: { "Content-Type": "application/json" },
    });
  });
  vi.stubGlobal("fetch", fetchMock);
  return {
    calls,
    /** The commands sent so far, by name. */
    commands: () => calls.map((c) => c.command),
    emit: (name: string, payload: unknown) => window.__vardelEvent?.(name, JSON.stringify(payload)),
  };
}

/** A promise with its resolve function, to hold a reply until the test releases it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
