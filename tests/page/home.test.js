// Home: which blocks show for which snapshot, in both languages, what its
// buttons send, and the service-only variant. One page per language takes the
// snapshots of the table through the state event rather than a reload each.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test);
const { data, until } = h;

// The blocks shown, top to bottom, each name once.
const blocks = (page) => page.$$eval("#home [data-block]", (els) => [...new Set(els.filter((e) => e.offsetParent !== null).map((e) => e.dataset.block))]);
const text = (page, sel) => page.innerText(sel);

const held = (over) => Object.assign({ key: "h1", queue: "HP-2", label: "HP recepción", job_id: 42, document: "",
  submitted: "", ask: false, state: "" }, over);
const fix = (key, over) => Object.assign({ key, type: "queue_stopped", queue: "HP-" + key, detail: "spooler: " + key, admin: false, state: "" }, over);

// snapshot additions -> blocks expected besides those always there (head, counters, folders)
const cases = [
  { name: "nothing pending", over: {}, extra: [] },
  { name: "installs and operations", over: { pending_installs: [{}, {}], pending_operations: [{}] }, extra: ["installs", "operations"],
    es: /quiere instalar 2 impresora/, en: /wants to install 2 printer/ },
  { name: "error and notices", over: { last_error: "Sin red", notices: ["Aviso uno", "Aviso dos"] }, extra: ["notices"] },
  { name: "paused by the Tarnel", over: { paused_tarnel: true }, extra: ["paused"] },
  { name: "virtual printer waits", over: { printer: { pending: [{ id: "p1", name: "a.pdf" }] } }, extra: ["prints"],
    es: /1 impresiones esperan/, en: /1 printed documents are waiting/ },
  { name: "update", over: { update: { version: "1.5.0", ready: true } }, extra: ["update"] },
  { name: "held, fixes, edits, printers", over: {
    maintenance: { held: [held()], pending: [fix("a")], queues: [{ name: "HP-2", state: "stopped", problem: "queue_stopped" }], fixed_this_week: 0 },
    edits: [{ id: "e1", title: "Contrato", file_name: "contrato.docx", version: 3, state: "editing", can_save: true }] },
    extra: ["held", "fixes", "edits", "printers"],
    es: /Tu documento «trabajo 42» no ha salido por «HP recepción»: la impresora no responde \(desde \)\./,
    en: /Your document “job 42” has not come out of “HP recepción”: the printer does not answer \(since \)\./ },
];
const always = ["head", "counters", "folders"];
const order = ["installs", "operations", "head", "notices", "paused", "service", "prints", "update", "edit-error", "held", "fixes", "edits",
  "counters", "printers", "latest", "folders"];

for (const lang of ["es", "en"]) {
  test(`home blocks by snapshot (${lang})`, { skip }, async () => {
    await withPage({ answers: { Language: lang } }, async (page, si) => {
      for (const c of cases) {
        si.emit("state", h.baseSnapshot(c.over));
        const want = order.filter((b) => always.includes(b) || c.extra.includes(b));
        await until(page, (w) => JSON.stringify([...new Set([...document.querySelectorAll("#home [data-block]")]
          .filter((e) => e.offsetParent !== null).map((e) => e.dataset.block))]) === w, JSON.stringify(want)).catch(() => {});
        assert.deepEqual(await blocks(page), want, c.name);
        if (c[lang]) assert.match(await text(page, "#home"), c[lang], c.name);
      }
      const notices = await page.$$eval("#home [data-block=notices]", (els) => els.map((e) => e.innerText));
      assert.equal(notices.length, 0, "the last case has none");
    });
  });
}

test("home: greeting, counters, send button and the fixed line", { skip }, async () => {
  await withPage({}, async (page, si) => {
    assert.equal(await text(page, "#home h1"), "Hola, Ana", "first word of a padded three-word name");
    const snap = h.baseSnapshot({
      realtime: "disconnected", queue: { queued: 2, error: 1 }, today: { done: 3, received: 1, rejected: 2, error: 1 },
      maintenance: { queues: [{ name: "HP-1", state: "ok", host: "10.0.0.5" }, { name: "HP-2", state: "attention", problem: "job_undelivered" }],
        fixed_this_week: 1, service_here: true },
    });
    si.emit("state", snap);
    await until(page, () => document.querySelector("#fixed-line"));
    const counts = await page.$$eval("#home [data-count]", (els) => els.map((e) => e.innerText));
    assert.deepEqual(counts, ["3", "4", "3", "Sin conexión"]);
    assert.equal(await text(page, "#fixed-line"), "Esta semana se ha arreglado 1 cosa en las impresoras de este equipo.");
    assert.match(await text(page, "#home [data-block=printers]"), /Funciona bien · 10\.0\.0\.5[\s\S]*No le llegan los trabajos/);
    assert.match(await text(page, "#home [data-block=printers]"), /El servicio de este equipo vigila/);

    snap.maintenance = Object.assign({}, snap.maintenance, { fixed_this_week: 4,
      recent: [{ type: "queue_stopped", queue: "HP-2", at: "2026-12-14T09:30:00Z", auto: true }, { type: "job_stuck", queue: "X", at: "2026-12-01T09:00:00Z" }] });
    si.emit("state", snap);
    await until(page, () => /cosas/.test(document.querySelector("#fixed-line").innerText));
    assert.match(await text(page, "#fixed-line"),
      /^Esta semana se han arreglado 4 cosas en las impresoras de este equipo\. La última: poner en marcha «HP-2» \(.+\), sin que hicieras nada\.$/);
    snap.maintenance = Object.assign({}, snap.maintenance, { fixed_this_week: 0 });
    si.emit("state", snap);
    await until(page, () => !document.querySelector("#fixed-line"));

    for (const over of [{ channels: [] }, { connection: "offline" }]) {
      si.emit("state", h.baseSnapshot(over));
      await until(page, () => document.querySelector("#send-file").disabled);
    }
    si.emit("state", h.baseSnapshot());
    await until(page, () => !document.querySelector("#send-file").disabled);
  });
});

test("home: fixes, held jobs and edits call their methods", { skip }, async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const snap = h.baseSnapshot({
    maintenance: {
      pending: [fix("a", { admin: true }), fix("b", { state: "failed", error: "acceso denegado" })],
      held: [held({ document: "Factura 7", ask: true, submitted: "2026-12-14T08:05:00Z", state: "cancelling" }),
        held({ key: "h2", ask: true, state: "failed", error: "sin respuesta" })],
    },
    edits: [{ id: "e1", title: "Contrato", file_name: "contrato.docx", version: 3, reason: "firma", state: "error", error: "red", can_save: true, path: "C:\\e\\contrato.docx" }],
  });
  const answers = { RunPendingFix: () => gate, FinishEdit: () => { throw new Error("No se pudo guardar"); }, AnalysisTargets: [] };
  await withPage({ snapshot: snap, answers }, async (page, si) => {
    await until(page, () => document.querySelectorAll("#home .fix").length === 2);
    const card = (k) => `#home .fix[data-key=${k}]`;
    assert.match(await text(page, card("a")), /El sistema te pedirá permiso de administrador/);
    assert.match(await text(page, card("b")), /No se ha podido arreglar\. acceso denegado/);
    assert.doesNotMatch(await text(page, card("b")), /permiso de administrador/, "no admin note on a failed fix");

    await page.click(card("a") + " [data-act=detail]");
    assert.equal(await text(page, card("a") + " pre"), "spooler: a");
    await page.click(card("b") + " [data-act=detail]");
    assert.equal(await page.$(card("a") + " pre"), null, "one detail at a time");

    await page.click(card("a") + " [data-act=fix]");
    await until(page, () => document.querySelector("#home .fix[data-key=a] [data-act=fix]").disabled);
    assert.equal(await text(page, card("a") + " [data-act=fix]"), "Arreglando…");
    assert.equal(await page.isDisabled(card("a") + " [data-act=later]"), true);
    assert.equal(await page.isDisabled(card("b") + " [data-act=fix]"), false, "only that card waits");
    const reads = si.callsOf("Snapshot").length;
    release(null);
    await until(page, () => !document.querySelector("#home .fix[data-key=a] [data-act=fix]").disabled);
    assert.deepEqual(si.callsOf("RunPendingFix"), [["a"]]);
    assert.ok(si.callsOf("Snapshot").length > reads, "re-read after the fix");

    await page.click(card("b") + " [data-act=later]");
    assert.equal(await page.$(card("b") + " pre"), null, "Later closes the detail");
    assert.deepEqual(si.callsOf("SnoozeFix"), [["b"]]);

    const heldCards = await page.$$eval("#home [data-block=held]", (els) => els.map((e) => e.innerText));
    assert.match(heldCards[0], /Tu documento «Factura 7» no ha salido por «HP recepción»: la impresora no responde \(desde \d\d\/\d\d,? \d\d:\d\d\)\./);
    assert.match(heldCards[0], /Lleva más de un día esperando/);
    assert.equal(await page.isDisabled("#home [data-key=h1] [data-act=cancel]"), true, "cancelling");
    assert.equal(await text(page, "#home [data-key=h1] [data-act=cancel]"), "Cancelando…");
    assert.match(heldCards[1], /No se ha podido cancelar\. sin respuesta/);
    await page.click("#home [data-key=h2] [data-act=cancel]");
    await page.click("#home [data-key=h2] [data-act=keep]");
    await h.soon(() => si.callsOf("CancelHeldJob"), [["h2"]]);
    await h.soon(() => si.callsOf("KeepTrying"), [["h2"]]);
    await page.click("#home [data-key=h2] [data-act=analyze]");
    await until(page, () => Alpine.$data(document.body).screen === "analyze");
    await page.waitForTimeout(100);
    await h.soon(() => si.callsOf("StartAnalysis"), [["HP-2"]], "held-job Analizar starts at once for its queue");
    assert.deepEqual(si.callsOf("ResetAnalysis"), []);
    await data(page, "go('home')");

    const edit = "#home [data-block=edits]";
    assert.match(await text(page, edit), /contrato\.docx · v3 · firma/);
    page.answerDialogs = false;
    await page.click(edit + " >> text=Descartar");
    assert.deepEqual(si.callsOf("DiscardEdit"), [], "declined");
    page.answerDialogs = true;
    await page.click(edit + " >> text=Descartar");
    await page.click(edit + " >> text=Reintentar");
    await page.click(edit + " >> text=He terminado");
    await until(page, () => document.querySelector("#home [data-block=edit-error]"));
    assert.match(await text(page, "#home [data-block=edit-error]"), /No se pudo guardar/);
    assert.deepEqual([si.callsOf("DiscardEdit"), si.callsOf("RetryEdit"), si.callsOf("FinishEdit")], [[["e1"]], [["e1"]], [["e1"]]]);
    await page.click("#home [data-block=edit-error] .btn");
    await until(page, () => !document.querySelector("#home [data-block=edit-error]"));
  });
});

const svcStatus = { paired: true, workspace: "Clínica Norte", device_name: "Recepción", last_contact: new Date(Date.now() - 120000).toISOString(),
  watches_network: true, paused: true };
const svcCases = [
  { name: "running", service: { installed: true, running: true, status: svcStatus }, want: ["svc-card"] },
  { name: "stopped", service: { installed: true, running: false, status: svcStatus }, want: ["svc-card", "svc-stopped"] },
  { name: "updating", service: { installed: true, running: false, status: Object.assign({}, svcStatus, { update: { state: "installing", version: "1.5.0" } }) },
    want: ["svc-card", "svc-updating"], es: /Se está instalando la versión 1\.5\.0/ },
  { name: "update failed, stale", service: { installed: true, running: true, stale: true,
    status: Object.assign({}, svcStatus, { update: { state: "failed", version: "1.5.0", error: "firma" } }) },
  want: ["svc-card", "svc-update-failed", "svc-stale"], es: /No se ha podido actualizar a la versión 1\.5\.0 \(firma\)/ },
  { name: "unreadable", service: { installed: true, running: false, error: "acceso denegado", status: null }, want: ["svc-card", "svc-stopped", "svc-error"],
    es: /No se ha podido leer el estado del servicio: acceso denegado/ },
];

test("service-only home by service state", { skip }, async () => {
  const snap = h.baseSnapshot({ account: null, accounts: [], connection: "not_paired" });
  const service = Object.assign({ supported: true, dir: "", stale: false }, svcCases[0].service);
  await withPage({ snapshot: snap, service }, async (page, si) => {
    for (const c of svcCases) {
      si.service = Object.assign({ supported: true, dir: "", stale: false }, c.service);
      await data(page, "loadService()");
      await until(page, () => Alpine.$data(document.body).serviceOnly());
      assert.deepEqual(await blocks(page), c.want, c.name);
      if (c.es) assert.match(await text(page, "#home"), c.es, c.name);
    }
    si.service = Object.assign({ supported: true, dir: "", stale: false, installed: true, running: true, status: svcStatus });
    await data(page, "loadService()");
    const card = await text(page, "#home [data-block=svc-card]");
    assert.match(card, /Este equipo trabaja como servicio para «Clínica Norte»/);
    assert.match(card, /Nombre en el Tarnel\s+Recepción/);
    assert.match(card, /Vigila la red\s+Sí/);
    assert.match(card, /Envíos\s+En pausa/);
    await page.click("#home >> text=Abrir el Tarnel");
    await h.soon(() => si.callsOf("OpenTarnel"), [[]]);
  });
});

test("start: until the first snapshot the page says it is reading, not that nothing is there", { skip }, async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  await withPage({ answers: { Snapshot: () => gate.then(() => h.baseSnapshot()) } }, async (page) => {
    await until(page, () => document.querySelector("#loading").offsetParent !== null);
    assert.equal(await text(page, "#loading"), "Leyendo el estado de este equipo…");
    const body = await text(page, "body");
    for (const empty of ["Sin conectar", "Ninguna carpeta", "Conectado", "Sin conexión", "Hola"]) {
      assert.ok(!body.includes(empty), `«${empty}» shows before the state`);
    }
    assert.equal(await page.isVisible("#home [data-count]"), false, "no zero counters before the state");
    release();
    await until(page, () => document.querySelector("#loading").offsetParent === null);
    assert.equal(await text(page, "#home h1"), "Hola, Ana");
    assert.match(await text(page, ".foot"), /Clínica Norte/);
  });
});
