// What the page's browser tests share: headless Chromium through
// playwright-core, a stand-in of the window's bridge that serves frontend/
// with the bridge's own runtime script, records every call and sends named
// events, and the log of every request the page made.
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const repo = path.resolve(__dirname, "../..");
const frontend = path.join(repo, "frontend");
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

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

// The runtime script exactly as the real bridge serves it.
function runtimeScript() {
  const src = fs.readFileSync(path.join(repo, "internal/ui/bridge.cpp"), "utf8");
  const m = src.match(/kRuntime = R"JS\(([\s\S]*?)\)JS"/);
  if (!m) throw new Error("the bridge's runtime script was not found in bridge.cpp");
  return m[1];
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".woff2": "font/woff2" };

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

  emit(name, data) {
    for (const res of this.streams) res.write("event: " + name + "\ndata: " + JSON.stringify(data) + "\n\n");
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
    await page.goto(origin + (pathAndQuery || "/"));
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

// What a test file against the stand-in bridge starts with: the skip rule (a
// missing peer skips outside CI and fails in it), one browser for the file,
// and withPage, which opens the page (at opts.path, else the given start
// path) on a fresh stand-in and checks that no request left the bridge.
function standInSuite(test, startPath = "/") {
  const assert = require("node:assert/strict");
  const why = missingPeer();
  const skip = why && !process.env.CI ? why : false;
  if (why && process.env.CI) throw new Error("page tests: " + why);
  let browser;
  test.before(async () => { if (!skip) browser = await new Browser().launch(); });
  test.after(async () => { if (browser) await browser.close(); });
  async function withPage(opts, fn) {
    const si = new StandIn(opts);
    const origin = await si.start();
    const page = await browser.open(origin, (opts && opts.path) || startPath);
    try {
      await fn(page, si);
      assert.deepEqual(Browser.offOrigin(page, origin), [], "requests that left the bridge");
    } finally {
      await page.close();
      await si.stop();
    }
  }
  return { skip, withPage };
}

module.exports = { repo, frontend, missingPeer, StandIn, Browser, baseSnapshot, state, loadPlaywright, chromiumPath, standInSuite };
