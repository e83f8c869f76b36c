// What the page's browser tests share: headless Chromium through
// playwright-core, a stand-in of the window's bridge that serves frontend/
// with the bridge's own runtime script, records every call and sends named
// events, page_host (the real bridge in front of the UI service), and the log
// of every request the page made.
"use strict";
const assert = require("node:assert/strict");
const { spawn } = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const readline = require("readline");
const util = require("util");

const repo = path.resolve(__dirname, "../..");
const frontend = path.join(repo, "frontend");
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const hostBin = process.env.PAGE_HOST || path.join(repo, "build/ci/tests/page/page_host");

function loadPlaywright() {
  const dirs = [process.env.PAGE_NPM, path.join(repo, "build/npm/page/node_modules")].filter(Boolean);
  for (const d of dirs) {
    try {
      return require(path.join(d, "playwright-core"));
    } catch (e) { /* next */ }
  }
  return null;
}

// Why the browser tests cannot run here, or "" when they can. In CI a missing
// peer is a failure, not a skip.
function missingPeer() {
  if (!loadPlaywright()) return "playwright-core is not installed (scripts/setup)";
  if (!fs.existsSync(chromiumPath)) return "no Chromium at " + chromiumPath;
  if (!fs.existsSync(path.join(frontend, "vendor/alpine.min.js"))) return "frontend/vendor is empty (scripts/setup)";
  return "";
}

// The page's own files (its markup, styles and script modules, not the
// vendor's), each as { rel, text }, for reading what they hold.
function pageSources() {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      const rel = path.relative(frontend, full);
      if (e.isDirectory()) {
        if (rel !== "vendor" && rel !== "fonts") walk(full);
      } else if (/\.(html|css|js)$/.test(e.name)) {
        out.push({ rel, text: fs.readFileSync(full, "utf8") });
      }
    }
  };
  walk(frontend);
  return out.sort((a, b) => a.rel.localeCompare(b.rel));
}

// The runtime script exactly as the real bridge serves it.
function runtimeScript() {
  const src = fs.readFileSync(path.join(repo, "internal/ui/bridge.cpp"), "utf8");
  const m = src.match(/kRuntime = R"JS\(([\s\S]*?)\)JS"/);
  if (!m) throw new Error("the bridge's runtime script was not found in bridge.cpp");
  return m[1];
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2" };

function baseSnapshot(over) {
  return Object.assign({
    version: "1.4.0", connection: "online", realtime: "connected", last_error: "", notices: [],
    tarnel: "https://tarnel.example", tarnel_editable: false, autostart: true, send_to: false,
    account: { tenant_name: "Clínica Norte", user_name: "  Ana María López ", user_email: "ana@norte.example",
      tarnel: "https://tarnel.example", device_name: "Recepción" },
    accounts: [{ id: "a1", tenant_name: "Clínica Norte", user_email: "ana@norte.example", active: true }],
    channels: [{ uuid: "c1", name: "Facturas", accepts: { ext: ["pdf", "tif"] }, ask: [] }],
    folders: [], paused_tarnel: false, paused_local: false, queue: {}, today: {}, update: null,
  }, over || {});
}

// The stand-in bridge. answers: method name -> value or function(args) that
// returns a value (or a promise) or throws to reject the call.
class StandIn {
  constructor(opts) {
    this.snapshot = (opts && opts.snapshot) || baseSnapshot();
    this.service = (opts && opts.service) || { supported: true, installed: false, running: false, dir: "", status: null, stale: false };
    this.answers = Object.assign({}, (opts && opts.answers) || {});
    this.calls = [];
    this.streams = new Set();
    this.held = [];
    this.runtime = runtimeScript();
  }

  answer(method, args) {
    const a = this.answers[method];
    if (typeof a === "function") return a(args, this);
    if (a !== undefined) return a;
    switch (method) {
      case "Language": return "es";
      case "Snapshot": return this.snapshot;
      case "ServiceState": return this.service;
      case "DeepLink": return null;
      case "PendingFiles": return [];
      default: return null;
    }
  }

  // The calls of one method, each its argument list.
  callsOf(method) {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  // An event sent before the page has opened its stream (it does after its
  // first snapshot, which on a loaded machine can come after a test's first
  // steps) waits for the stream rather than being lost.
  emit(name, data) {
    const text = "event: " + name + "\ndata: " + JSON.stringify(data) + "\n\n";
    if (this.streams.size === 0) this.held.push(text);
    for (const res of this.streams) res.write(text);
  }

  start() {
    this.server = http.createServer((req, res) => this.serve(req, res));
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => {
      this.origin = "http://127.0.0.1:" + this.server.address().port;
      resolve(this.origin);
    }));
  }

  stop() {
    for (const res of this.streams) res.end();
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(req, res) {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/bridge/runtime.js") {
      res.writeHead(200, { "Content-Type": types[".js"] });
      return res.end(this.runtime);
    }
    if (url.pathname === "/bridge/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": open\n\n");
      for (const text of this.held.splice(0)) res.write(text);
      this.streams.add(res);
      req.on("close", () => this.streams.delete(res));
      return;
    }
    if (url.pathname === "/bridge/call" && req.method === "POST") {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", async () => {
        const { name, args } = JSON.parse(body);
        const method = name.startsWith("tarnel.UI.") ? name.slice("tarnel.UI.".length) : "?" + name;
        this.calls.push({ method, args });
        let out;
        try {
          const result = await this.answer(method, args || []);
          out = { result: result === undefined ? null : result };
        } catch (e) {
          out = { error: e && e.message ? e.message : String(e) };
        }
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(out));
      });
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(frontend, rel);
    if (!file.startsWith(frontend + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      return res.end("not found");
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  }
}

// One headless Chromium for a test file; resolver rules keep it off the
// network, and every request of every page is logged.
class Browser {
  async launch() {
    const { chromium } = loadPlaywright();
    this.udd = fs.mkdtempSync(path.join(os.tmpdir(), "page-udd-"));
    this.ctx = await chromium.launchPersistentContext(this.udd, {
      executablePath: chromiumPath, headless: true, viewport: { width: 1000, height: 660 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost"],
    });
    return this;
  }

  // Opens the page at origin + path and waits until it is bound and started;
  // before(page), when given, runs ahead of the first load (a clock, say).
  async open(origin, pathAndQuery, viewport, before) {
    return this.openURL(origin + (pathAndQuery || "/"), viewport, before);
  }

  async openURL(url, viewport, before) {
    const page = await this.ctx.newPage();
    if (viewport) await page.setViewportSize(viewport);
    if (before) await before(page);
    page.requests = [];
    page.on("request", (r) => page.requests.push(r.url()));
    page.on("dialog", (d) => {
      (page.dialogs = page.dialogs || []).push({ type: d.type(), message: d.message() });
      const answer = page.answerDialogs === undefined ? true : page.answerDialogs;
      if (answer) d.accept(); else d.dismiss();
    });
    await page.goto(url);
    await page.waitForFunction(() => window.Alpine && !document.body.hasAttribute("x-cloak"));
    return page;
  }

  // Requests of a page that went anywhere but the origin given.
  static offOrigin(page, origin) {
    return page.requests.filter((u) => !u.startsWith(origin + "/") && !u.startsWith("data:"));
  }

  async close() {
    await this.ctx.close();
    fs.rmSync(this.udd, { recursive: true, force: true });
  }
}

// The page's state object, for reading what the markup binds.
function state(page, expr) {
  return page.evaluate(expr);
}

// One expression on the page's state object: data(page, "s.connection").
function data(page, expr) {
  return page.evaluate(`Alpine.$data(document.body).${expr}`);
}

// Waits for cond to hold in the page, long enough for a loaded machine.
function until(page, cond, arg) {
  return page.waitForFunction(cond, arg, { timeout: 60000 });
}

// Asserts that read() comes to give want, within a minute: what a click asks
// of the host reaches it through the page's own fetch after the click has
// returned, later still on a loaded machine.
async function soon(read, want, message) {
  let got;
  for (const end = Date.now() + 60000; ;) {
    got = await read();
    if (util.isDeepStrictEqual(got, want) || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(got, want, message);
}

// A folder of a test's own, removed with fs.rmSync(dir, { recursive: true }).
function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), "page-" + name + "-"));
}

// One page_host process: its first line (the page's url and origin, the
// stand-in Tarnel's), then one JSON line per command.
async function startHost(args) {
  const proc = spawn(hostBin, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on("line", (l) => { const w = waiting.shift(); if (w) w(JSON.parse(l)); });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const first = await next();
  return Object.assign(first, {
    cmd(line) { const p = next(); proc.stdin.write(line + "\n"); return p; },
    async stop() {
      proc.stdin.end("quit\n");
      await new Promise((resolve) => proc.on("exit", resolve));
    },
  });
}

// What every test file starts with: the skip rule (a missing peer skips
// outside CI and fails in it; needHost adds page_host to the peers) and one
// browser for the file, suite.browser once the file's tests run.
function browserSuite(test, needHost) {
  let why = missingPeer();
  if (!why && needHost && !fs.existsSync(hostBin)) why = "page_host is not built (" + hostBin + ")";
  const skip = why && !process.env.CI ? why : false;
  if (why && process.env.CI) throw new Error("page tests: " + why);
  const suite = { skip, browser: null };
  test.before(async () => { if (!skip) suite.browser = await new Browser().launch(); });
  test.after(async () => { if (suite.browser) await suite.browser.close(); });
  return suite;
}

// A test file against the stand-in bridge: withPage opens the page (at
// opts.path, else the given start path) on a fresh stand-in and checks that
// no request left the bridge.
function standInSuite(test, startPath = "/") {
  const suite = browserSuite(test, false);
  suite.withPage = async (opts, fn) => {
    const si = new StandIn(opts);
    const origin = await si.start();
    const page = await suite.browser.open(origin, (opts && opts.path) || startPath);
    try {
      await fn(page, si);
      assert.deepEqual(Browser.offOrigin(page, origin), [], "requests that left the bridge");
    } finally {
      await page.close();
      await si.stop();
    }
  };
  return suite;
}

// A test file against page_host. withHost starts it with args, opens its page
// and checks that no request left the bridge; withLive runs it with a real
// agent; withFixture runs the UI service's fixture mode from a folder holding
// snapshot.json and answers.json (method -> { result } or { error }), the
// page opened at opts.path, and hands fn write(snapshot) to change the state.
function hostSuite(test) {
  const suite = browserSuite(test, true);
  suite.withHost = async (args, fn) => {
    const host = await startHost(args);
    let page;
    try {
      page = await suite.browser.openURL(host.url);
      await fn(page, host);
      assert.deepEqual(Browser.offOrigin(page, host.origin), [], "requests that left the bridge");
    } finally {
      if (page) await page.close();
      await host.stop();
    }
  };
  suite.withLive = (fn) => suite.withHost(["live"], fn);
  suite.withFixture = async (opts, fn) => {
    const dir = tempDir("fixture");
    const write = (snap) => fs.writeFileSync(path.join(dir, "snapshot.json"), JSON.stringify(snap));
    try {
      write(opts.snapshot || baseSnapshot());
      fs.writeFileSync(path.join(dir, "answers.json"), JSON.stringify(opts.answers || {}));
      await suite.withHost(["fixture", dir, opts.path || "/"], (page, host) => fn(page, host, write));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
  return suite;
}

module.exports = {
  repo, frontend, pageSources, missingPeer, StandIn, Browser, baseSnapshot, state, data, until, soon, tempDir, loadPlaywright, chromiumPath,
  startHost, browserSuite, standInSuite, hostSuite,
};
