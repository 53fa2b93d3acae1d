// What the browser tests share: Chromium's start-up, a static server for a built page, a
// recording stub of the service's calls, bundling a test-only harness page, and step reports.
// The page's tests and the two-instance test (tests/e2e) import it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const browserPath = process.env.CADREM_CHROMIUM || "/usr/bin/chromium";

// The screenshot folder (CADREM_TEST_ARTIFACTS, else build/test-artifacts), made when missing.
export function artifactsFolder() {
  const folder = process.env.CADREM_TEST_ARTIFACTS || join(web, "..", "build", "test-artifacts");
  mkdirSync(folder, { recursive: true });
  return folder;
}

// One headless Chromium; every test opens its contexts (fresh profiles) on it.
export async function launchChromium({ args = [], ...options } = {}) {
  assert.ok(existsSync(browserPath), `no Chromium at ${browserPath}`);
  return chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox", ...args], ...options });
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

// Serves a folder the way the program serves its page: the files, "/" as `index`, else a plain
// 404. Resolves with the server and its origin.
export function serveFolder(folder, index = "index.html") {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const rel = path === "/" ? index : normalize(path).replace(/^\/+/, "");
    const file = join(folder, rel);
    if (!rel.startsWith("..") && existsSync(file) && statSync(file).isFile()) {
      res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
      return;
    }
    res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("404 page not found");
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

// Bundles a test-only harness page (never shipped) into a temporary folder; returns the folder.
export async function bundleHarness({ root, input }) {
  const [{ build }, { default: react }] = await Promise.all([import("vite"), import("@vitejs/plugin-react")]);
  const out = mkdtempSync(join(tmpdir(), "cadrem-harness-"));
  await build({
    root,
    base: "/",
    configFile: false,
    logLevel: "warn",
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, ...(input ? { rollupOptions: { input } } : {}) },
  });
  return out;
}

// Answers the page's /rpc/<Method> calls from a table and records each call as {method, args,
// token, at}. An entry is a value, an Error (a failed call with its message), or a function of
// the arguments that returns either, or a promise of one (a rejection is a failed call).
export async function stubService(page, answers) {
  const calls = [];
  await page.route("**/rpc/*", async (route) => {
    const req = route.request();
    const method = decodeURIComponent(new URL(req.url()).pathname.slice("/rpc/".length));
    const args = JSON.parse(req.postData() || "[]");
    calls.push({ method, args, token: req.headers()["x-cadrem-token"], at: Date.now() });
    const entry = answers[method];
    let answer;
    try {
      answer = await (typeof entry === "function" ? entry(...args) : entry);
    } catch (e) {
      answer = e instanceof Error ? e : new Error(String(e));
    }
    if (answer instanceof Error) await route.fulfill({ status: 400, contentType: "text/plain", body: answer.message });
    else await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer ?? null) });
  });
  return calls;
}

// Steps reported one by one ("ok - name" or "not ok - name" with the failure); a failed step does
// not stop the next unless `stopOnFailure`. `finish` ends the process with the outcome.
export function stepper({ stopOnFailure = false } = {}) {
  const s = {
    failed: false,
    async step(name, body) {
      if (s.failed && stopOnFailure) {
        console.log(`not ok - ${name} # skipped after a failure`);
        return false;
      }
      try {
        await body();
        console.log(`ok - ${name}`);
        return true;
      } catch (e) {
        s.failed = true;
        console.log(`not ok - ${name}\n${e.stack ?? e}`);
        return false;
      }
    },
    finish() {
      process.exit(s.failed ? 1 : 0);
    },
  };
  return s;
}
