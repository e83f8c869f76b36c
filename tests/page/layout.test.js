// The page's layout at the window's size and at its minimum: nothing runs
// past its box, nothing a person needs is below the fold, fields line up.
// One table of checks, each run at both sizes.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test);
const { until } = h;
const sizes = [{ width: 820, height: 560 }, { width: 1000, height: 660 }];

const folder = { uuid: "f1", name: "Escáner de recepción", path: "C:\\Escaneos\\Recepción", channel: "c1", channel_name: "Facturas",
  after_send: "move", keep_days: 30, settle_seconds: 30, recursive: true, is_active: true, state: "active", state_error: "", blocked_reason: "" };
const longName = "Factura proveedor Suministros Industriales del Norte SA 2026-000123 copia firmada.pdf";

// Each case: a snapshot, what to do, and a check run in the page that
// returns the faults found ([] when the layout holds).
const cases = [
  { name: "home counters: every text inside its card, the cards of a row aligned",
    snap: h.baseSnapshot({ realtime: "disconnected", today: { done: 12, received: 3, rejected: 1 }, folders: [folder] }),
    act: (p) => until(p, () => document.querySelector("[data-count=realtime]").offsetParent !== null),
    check: () => {
      const faults = [];
      const cards = [...document.querySelectorAll("#home .counters .card")];
      for (const card of cards) {
        const c = card.getBoundingClientRect();
        for (const el of card.querySelectorAll("*")) {
          const r = el.getBoundingClientRect();
          if (r.right > c.right - 1 || el.scrollWidth > el.clientWidth + 1) faults.push("runs past its card: " + el.innerText);
        }
      }
      // the figures of cards on one row share a line, whatever the labels
      const rows = {};
      for (const card of cards) {
        const top = Math.round(card.getBoundingClientRect().top);
        (rows[top] = rows[top] || []).push(Math.round(card.querySelector(".big").getBoundingClientRect().top));
      }
      for (const tops of Object.values(rows)) if (new Set(tops).size !== 1) faults.push("figures off their row: " + tops.join(","));
      const main = document.querySelector("main");
      if (main.scrollWidth > main.clientWidth + 1) faults.push("home scrolls sideways");
      return faults;
    } },
  { name: "folder drawer: its save button is in sight without scrolling",
    snap: h.baseSnapshot({ folders: [folder] }),
    act: async (p) => { await p.click('[data-screen="folders"]'); await p.click("#folder-table button >> nth=1"); await p.waitForSelector("#save-folder"); },
    check: () => {
      const r = document.querySelector("#save-folder").getBoundingClientRect();
      return r.bottom <= innerHeight && r.top >= 0 ? [] : ["save button at " + Math.round(r.top) + " of " + innerHeight];
    } },
  { name: "connection drawer: its save button in sight, the password field like the user field",
    snap: h.baseSnapshot(),
    act: async (p) => { await p.click('[data-screen="localdata"]'); await p.click("#add-conn"); await p.waitForSelector("#cf-password"); },
    check: () => {
      const faults = [];
      const save = document.querySelector("#save-conn").getBoundingClientRect();
      if (save.bottom > innerHeight) faults.push("save button at " + Math.round(save.top) + " of " + innerHeight);
      const user = document.querySelector("#cf-user").getBoundingClientRect();
      const pass = document.querySelector("#cf-password").getBoundingClientRect();
      if (Math.abs(user.height - pass.height) > 0.5) faults.push(`password ${pass.height} px high, user ${user.height} px`);
      if (Math.abs(user.top - pass.top) > 0.5) faults.push("password off the user field's line");
      return faults;
    } },
  { name: "folders table: a short path wraps at its separators, never inside a folder's name",
    snap: h.baseSnapshot({ folders: [folder, Object.assign({}, folder, { uuid: "f2", name: "Albaranes", path: "\\\\servidor\\compartida\\albaranes" })] }),
    act: (p) => p.click('[data-screen="folders"]'),
    check: () => {
      const faults = [];
      for (const el of document.querySelectorAll("#folder-table .path")) {
        const node = el.firstChild;
        for (const m of node.textContent.matchAll(/[^\\/\u200b]+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) faults.push("«" + m[0] + "» broken over " + lines.size + " lines");
        }
      }
      return faults;
    } },
  { name: "printers: the none-detected box keeps clear of the next card",
    snap: h.baseSnapshot({ printing: { local: [], published: [], outputs: [], recent: [], written: [] } }),
    answers: { OfficePrinters: { site: { name: "Centro" }, printers: [] } },
    act: async (p) => { await p.click('[data-screen="printers"]'); await p.waitForSelector("#office-card"); },
    check: () => {
      const none = document.querySelector("#printers > .empty").getBoundingClientRect();
      const next = document.querySelector("#office-card").getBoundingClientRect();
      return next.top - none.bottom >= 12 ? [] : ["gap of " + (next.top - none.bottom) + " px"];
    } },
  { name: "connection: the account's lines stay whole, its badge and button go below them when narrow",
    snap: h.baseSnapshot({ connection: "disconnected" }),
    act: async (p) => { await p.click('[data-screen="connection"]'); await p.waitForSelector("#account-card"); },
    check: () => {
      const faults = [];
      for (const el of document.querySelectorAll("#account-card .grow > div")) {
        const lh = parseFloat(getComputedStyle(el).lineHeight);
        if (el.getBoundingClientRect().height > lh * 1.5) faults.push("broken over lines: " + el.innerText);
      }
      return faults;
    } },
  { name: "send drawer: a long file name is shown whole, the full path on hover",
    snap: h.baseSnapshot(),
    act: async (p, si) => { si.emit("send-file", "C:\\Users\\ana\\Documents\\Proveedores\\" + longName); await p.waitForSelector("#sf-file"); },
    check: (name) => {
      const faults = [];
      const el = document.querySelector("#sf-file .fname");
      if (el.innerText !== name) faults.push("name shown: " + el.innerText);
      if (el.scrollWidth > el.clientWidth + 1) faults.push("name cut");
      const box = document.querySelector("#sf-file").getBoundingClientRect();
      const drawer = document.querySelector(".drawer").getBoundingClientRect();
      if (box.right > drawer.right) faults.push("file box past the drawer");
      if (!document.querySelector("#sf-file").title.endsWith("\\Proveedores\\" + name)) faults.push("no full path on hover");
      return faults;
    }, arg: longName },
];

for (const c of cases) {
  test("layout: " + c.name, { skip }, async () => {
    for (const size of sizes) {
      await withPage({ snapshot: c.snap, answers: c.answers }, async (page, si) => {
        await page.setViewportSize(size);
        await c.act(page, si);
        await page.evaluate(() => document.fonts.ready);
        assert.deepEqual(await page.evaluate(c.check, c.arg), [], `${size.width} × ${size.height}`);
      });
    }
  });
}
