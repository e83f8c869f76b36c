// The history screen against the stand-in bridge: intake jobs, this
// computer's events and the waiting files merged into one list, filtered,
// searched and capped.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test, "/?screen=history");

const job = (uuid, at, over) => Object.assign({ UUID: uuid, FileName: uuid + ".pdf", Source: "folder", ChannelName: "Facturas",
  Status: "done", Message: "", Error: "", ReceivedAt: at, Steps: [] }, over || {});
const ev = (id, kind, at, over) => Object.assign({ id, kind, at, title: "T" + id, target: "Destino", state: "done", error: "", detail: {} }, over || {});

const jobs = [
  job("j1", "2026-03-05T10:00:00Z", { Message: "Entregado en Facturas", Steps: [
    { step: "recibido", outcome: "ok", detail: "" }, { step: "OCR", outcome: "warning", detail: "página 2 borrosa" }] }),
  job("j2", "2026-03-05T12:00:00Z", { Status: "error", Error: "sin canal", ChannelName: "", Source: "printer" }),
];
const events = [
  ev(1, "print", "2026-03-05T11:00:00Z", { target: "HP Oficina", detail: { copies: 3, queue: "HP-Cola" } }),
  ev(2, "output", "2026-03-05T09:00:00Z", { state: "skipped", detail: { path: "D:\\Salidas\\a.pdf" } }),
  ev(3, "data_run", "2026-03-05T08:00:00Z", { state: "unchanged", detail: { rows: 12 } }),
  ev(4, "data_write", "2026-03-05T07:00:00Z", { detail: { rows: 2 } }),
  ev(5, "edit", "2026-03-05T06:00:00Z", { title: "Contrato", state: "uploaded", detail: { version: 4, file_name: "contrato.docx" } }),
  ev(6, "print", "2026-03-05T05:00:00Z", { state: "printing", error: "sin papel", target: "", title: "", detail: { copies: 1, queue: "" } }),
];
const pending = [{ Path: "C:\\Escaneos\\nuevo.pdf", State: "settling", LastError: "", Size: 2048 },
  { Path: "/home/ana/x.pdf", State: "error", LastError: "el Tarnel no contesta", Size: 10 }];

test("history: three sources merged, newest first, with their texts and badges", { skip }, async () => {
  await withPage({ answers: { History: jobs, Events: events, Pending: pending } }, async (page, si) => {
    await page.waitForSelector("#hist-table tbody tr");
    const rows = await page.$$eval("#hist-table tbody tr", (trs) => trs.map((tr) => {
      const td = [...tr.children].map((c) => c.innerText.trim());
      return [tr.dataset.key, td[1], td[2], td[3], td[4], td[5], tr.querySelector(".badge").className];
    }));
    assert.deepEqual(rows, [
      ["jj2", "Entrada", "j2.pdf\nimpresora virtual", "—", "No se pudo entregar", "sin canal", "badge bad"],
      ["e1", "Impresión", "T1\nHP-Cola", "HP Oficina", "Hecho", "3 copias", "badge ok"],
      ["jj1", "Entrada", "j1.pdf\ncarpeta vigilada", "Facturas", "Entregado", "Entregado en Facturas\nDetalles", "badge ok"],
      ["e2", "Salida", "T2", "Destino", "Ya existía", "D:\\Salidas\\a.pdf", "badge warn"],
      ["e3", "Consulta", "T3", "Destino", "Sin cambios", "12 filas", "badge warn"],
      ["e4", "Escritura", "T4", "Destino", "Hecho", "2 filas afectadas", "badge ok"],
      ["e5", "Edición", "Contrato\ncontrato.docx", "Destino", "Versión enviada", "v4", "badge ok"],
      ["e6", "Impresión", "—", "—", "Imprimiendo", "sin papel", "badge copper"]]);
    await page.click('[data-key="jj1"] summary');
    assert.deepEqual(await page.$$eval('[data-key="jj1"] li', (l) => l.map((x) => x.textContent)), ["recibido", "OCR (warning) — página 2 borrosa"]);
    const waiting = await page.$$eval("#hist-waiting tbody tr", (trs) => trs.map((tr) => [...tr.children].map((c) => c.innerText.replace(/\u200b/g, "").trim())));
    assert.deepEqual(waiting, [["nuevo.pdf\nC:\\Escaneos\\nuevo.pdf", "Esperando que termine de escribirse", "2 KB"],
      ["x.pdf\n/home/ana/x.pdf", "Reintentando\nel Tarnel no contesta", "10 B"]]);
    assert.deepEqual(await page.$$eval("#hist-waiting .badge", (b) => b.map((x) => x.className)), ["badge warn", "badge bad"]);
    assert.deepEqual(si.callsOf("History").at(-1), [200, ""]);
    assert.equal(await page.isVisible("#hist-cut"), false, "a short list is whole");
    assert.deepEqual(si.callsOf("Events").at(-1), [[], "", 200]);
  });
});

test("history: the kind filter asks for the right sources and hides the waiting files", { skip }, async (t) => {
  const cases = [
    { kind: "intake", jobs: true, events: null, waiting: true },
    { kind: "print", jobs: false, events: ["print"], waiting: false },
    { kind: "output", jobs: false, events: ["output"], waiting: false },
    { kind: "data", jobs: false, events: ["data_run", "data_write"], waiting: false },
    { kind: "edit", jobs: false, events: ["edit"], waiting: false },
    { kind: "", jobs: true, events: [], waiting: true },
  ];
  await withPage({ answers: { History: jobs, Events: events, Pending: pending } }, async (page, si) => {
    await page.waitForSelector("#hist-table tbody tr");
    await startLoadsAtBridge(page, si);
    for (const c of cases) {
      await t.test(c.kind || "everything", async () => {
        const before = { h: si.callsOf("History").length, e: si.callsOf("Events").length, p: si.callsOf("Pending").length };
        await page.selectOption("#hist-kind", c.kind);
        await page.waitForFunction((n) => true, null);
        await page.waitForTimeout(150);
        await h.soon(() => [si.callsOf("History").length - before.h, si.callsOf("Pending").length - before.p],
          [c.jobs ? 1 : 0, 1]);
        if (c.events) assert.deepEqual(si.callsOf("Events").at(-1), [c.events, "", 200]);
        else assert.equal(si.callsOf("Events").length, before.e);
        assert.equal(await page.isVisible("#hist-waiting"), c.waiting);
      });
    }
  });
});

// Polled from here, not with the page's timers, which the test's clock holds.
async function polled(cond, what) {
  for (let i = 0; i < 750; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail("waited 15 s for " + what);
}

function until(page, cond, what) {
  return polled(() => page.evaluate(cond), what);
}

// The start loads the list more than once (its own load, then opening the
// screen asked for), and the first rows can show before the later load
// reaches the bridge: a test counting loads starts once the bridge has every
// load the page has begun.
async function startLoadsAtBridge(page, si) {
  await until(page, () => Alpine.$data(document.body).screen === "history", "the history screen");
  const started = () => page.evaluate(() => Alpine.$data(document.body).feedSeq);
  await polled(async () => si.callsOf("Pending").length === (await started()), "the start's loads at the bridge");
}

test("history: the search reloads 300 ms after the last keystroke and matches the channel name", { skip }, async () => {
  // A browser of its own, as a page's clock is its whole browser's: from the
  // pause on, the page's time moves only when the test moves it, since a
  // loaded machine may type slower than the pause the search waits for.
  const own = await new h.Browser().launch();
  const si = new h.StandIn({ answers: { History: jobs, Events: [], Pending: [] } });
  const origin = await si.start();
  const page = await own.open(origin, "/?screen=history", null, (p) => p.clock.install());
  try {
    await until(page, () => document.querySelector("#hist-table tbody tr"), "the first rows");
    await startLoadsAtBridge(page, si);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const reloads = () => si.callsOf("History").length;
    const before = reloads();
    await page.type("#hist-search", "factu", { delay: 60 });
    await page.clock.runFor(299);
    assert.equal(reloads(), before, "no reload while typing");
    await page.clock.runFor(1);
    await until(page, () => document.querySelectorAll("#hist-table tbody tr").length === 1, "the search's rows");
    assert.equal(reloads(), before + 1, "one reload after the pause");
    assert.deepEqual(si.callsOf("Events").at(-1), [[], "factu", 200]);
    assert.deepEqual(si.callsOf("History").at(-1), [200, "factu"]);
    assert.deepEqual(await page.$$eval("#hist-table tbody tr", (trs) => trs.map((t) => t.dataset.key)), ["jj1"]);
    await page.fill("#hist-search", "zzz");
    await page.clock.runFor(300);
    await until(page, () => document.querySelectorAll("#hist-table tbody tr").length === 0, "no rows");
    // showing the empty text waits for the page's next frame
    await page.clock.runFor(50);
    await until(page, () => document.querySelector("#hist-empty").offsetParent !== null, "the empty list");
    assert.equal(await page.innerText("#hist-empty"), "Nada coincide con lo que buscas.");
    assert.deepEqual(h.Browser.offOrigin(page, origin), [], "requests that left the bridge");
  } finally {
    await page.close();
    await si.stop();
    await own.close();
  }
});

test("history: at most 200 rows; nothing yet; a failed read keeps the list", { skip }, async () => {
  const many = Array.from({ length: 150 }, (_, i) => job("m" + i, new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString()));
  const manyEvents = Array.from({ length: 150 }, (_, i) => ev(i + 1, "print", new Date(Date.UTC(2026, 0, 2, 0, i)).toISOString()));
  let fail = false;
  const answers = { History: () => { if (fail) throw new Error("store closed"); return many; }, Events: manyEvents, Pending: [] };
  await withPage({ answers }, async (page) => {
    await page.waitForSelector("#hist-table tbody tr");
    assert.equal(await page.$$eval("#hist-table tbody tr", (t) => t.length), 200);
    // newest first: every event (2 January) comes before the jobs (1 January)
    const keys = await page.$$eval("#hist-table tbody tr", (trs) => trs.map((t) => t.dataset.key));
    assert.deepEqual([keys[0], keys[149], keys[150], keys[199]], ["e150", "e1", "jm149", "jm100"]);
    assert.equal(await page.innerText("#hist-cut"), "Se muestran los 200 más recientes. Para ver uno anterior, búscalo por su nombre.");
    fail = true;
    await page.click("#hist-refresh");
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval("#hist-table tbody tr", (t) => t.length), 200);
  });
  await withPage({ answers: { History: [], Events: [], Pending: [] } }, async (page) => {
    await page.waitForFunction(() => document.querySelector("#hist-empty").offsetParent !== null);
    assert.equal(await page.innerText("#hist-empty"), "Nada todavía.");
  });
});

test("history: the search goes to the store for jobs too, so a file past the newest 200 rows is found", { skip }, async () => {
  const newest = Array.from({ length: 200 }, (_, i) => job("n" + i, new Date(Date.UTC(2026, 2, 5, 12, 0, i)).toISOString()));
  const old = job("old", "2026-03-05T09:00:00Z", { FileName: "Contrato Ruiz.pdf" });
  // The stand-in searches as the store does: the text reaches it, not only the page.
  const answers = { History: (args) => (args[1] ? [old] : newest), Events: [], Pending: [] };
  await withPage({ answers }, async (page, si) => {
    await page.waitForSelector("#hist-table tbody tr");
    await page.waitForSelector("#hist-cut:visible");
    assert.equal(await page.$("[data-key=jold]"), null);
    await page.fill("#hist-search", "contrato ruiz");
    await page.waitForSelector("[data-key=jold]");
    assert.deepEqual(si.callsOf("History").at(-1), [200, "contrato ruiz"]);
    assert.deepEqual(await page.$$eval("#hist-table tbody tr", (trs) => trs.map((t) => t.dataset.key)), ["jold"]);
    assert.equal(await page.isVisible("#hist-cut"), false, "one match is the whole answer");
  });
  const many = Array.from({ length: 200 }, (_, i) => job("m" + i, new Date(Date.UTC(2026, 2, 5, 12, 0, i)).toISOString()));
  await withPage({ answers: { History: many, Events: [], Pending: [] } }, async (page) => {
    await page.fill("#hist-search", "pdf");
    await page.waitForFunction(() => /coincidencias/.test(document.querySelector("#hist-cut").innerText));
    assert.equal(await page.innerText("#hist-cut"), "Se muestran las 200 coincidencias más recientes. Escribe más para afinar la búsqueda.");
  });
});

test("history: agent events reload it; the start loads it once", { skip }, async () => {
  // From home, where only the start and the events load it.
  await withPage({ path: "/", answers: { History: [], Events: [], Pending: [] } }, async (page, si) => {
    const loads = () => si.callsOf("Pending").length;
    await until(page, () => Alpine.$data(document.body).loaded, "the start");
    await polled(() => loads() === 1, "the start's load");
    for (const name of ["agent:upload", "agent:intake", "agent:printed", "agent:edit", "agent:data-run"]) si.emit(name, {});
    await polled(() => loads() === 6, "one load per event");
  });
});
