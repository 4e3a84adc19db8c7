// Serves the built page from dist/ on a loopback port the way the program serves it from
// memory: the same fallbacks for unknown paths, and on every HTML response the shipped content
// security policy with the hashes of the page's script files added to "script-src" (the
// module's first).
import { createHash } from "node:crypto";
import { readFileSync, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

// The policy of the shipped build: the one the program's manifest compiles in, and until the
// manifest is there, this copy of it.
const MANIFEST = new URL("../../native/app.json", import.meta.url);
const POLICY_COPY = {
  "default-src": "'self'",
  "script-src": "'self'",
  "style-src": "'self' 'unsafe-inline'",
  "img-src": "'self' data:",
  "font-src": "'self'",
  "connect-src": "ipc: http://ipc.localhost",
  "object-src": "'none'",
  "base-uri": "'self'",
  "form-action": "'none'",
  "frame-ancestors": "'none'",
};
export const SHIPPED_POLICY = existsSync(MANIFEST)
  ? JSON.parse(readFileSync(MANIFEST, "utf8")).security.csp
  : POLICY_COPY;

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

/** The hashes of the page's scripts: the module first, then the classic scripts. */
export function scriptHashes(dist) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const scripts = [...html.matchAll(/<script\b([^>]*)>/g)].map(([, attrs]) => ({
    src: /\bsrc="([^"]+)"/.exec(attrs)?.[1],
    module: /\btype="module"/.test(attrs),
  }));
  if (scripts.some((s) => !s.src)) throw new Error("index.html holds an inline script");
  scripts.sort((a, b) => Number(b.module) - Number(a.module));
  return scripts.map((s) => sha256(readFileSync(join(dist, s.src))));
}

export function policyHeader(dist) {
  const policy = { ...SHIPPED_POLICY };
  policy["script-src"] = [policy["script-src"], ...scriptHashes(dist)].join(" ");
  return Object.entries(policy)
    .map(([name, sources]) => `${name} ${sources}`)
    .join("; ");
}

function resolve(dist, path) {
  let key = decodeURIComponent(path.split("?")[0]).replace(/\/$/, "");
  key = key === "" ? "/index.html" : key;
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, "/index.html"]) {
    const file = normalize(join(dist, candidate));
    if (file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

/** Starts the server; resolves to { origin, policy, close }. */
export function servePage(dist) {
  const policy = policyHeader(dist);
  const server = createServer((request, response) => {
    const file = resolve(dist, request.url ?? "/");
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      done({ origin: `http://127.0.0.1:${port}`, policy, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
