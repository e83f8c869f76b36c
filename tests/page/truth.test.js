// The page says only what holds: no "all in order" over checks that could not
// run, no green badge while paused, no "downloads by itself" over a failed
// update, no "all the office's printers are here" with none found; and every
// action shows its result or its error.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test);
const { until } = h;

const go = (page, screen) => page.evaluate((s) => { Alpine.$data(document.body).screen = s; }, screen);
const ids = ["spooler", "queue", "documents", "network", "printer"];
const checks = (over) => ids.map((id) => Object.assign({ id, status: "ok", code: id + "_ok", params: {}, problems: [] }, (over || {})[id]));

test("truth: paused, the analysis' verdict, a failed update, the office with no printer found", { skip }, async () => {
  await withPage({ answers: { OfficePrinters: { printers: [] } } }, async (page, si) => {
    // paused while connected: a state of its own, not the green badge
    si.emit("state", h.baseSnapshot({ paused_local: true }));
    await until(page, () => (document.querySelector("#home .badge") || {}).textContent === "En pausa");
    assert.match(await page.getAttribute("#home .badge", "class"), /\bwarn\b/);
    assert.doesNotMatch(await page.getAttribute("#home .badge", "class"), /\bok\b/);

    // a failed update: no promise that it downloads by itself
    si.emit("state", h.baseSnapshot({ update: { version: "1.5.0", ready: false, error: "La versión nueva no ha pasado la comprobación de su firma." } }));
    await until(page, () => /no se ha podido preparar/.test((document.querySelector("#update-banner") || {}).innerText));
    assert.doesNotMatch(await page.innerText("#update-banner"), /se descarga sola/);

    // checks that could not run are named, never "Todo en orden"
    const verdict = async (over) => {
      si.emit("state", h.baseSnapshot({ analysis: { state: "done", target: "HP-2", checks: checks(over), service: false } }));
      await go(page, "analyze");
      const infos = Object.values(over).filter((c) => c.status === "info").length;
      await until(page, (n) => Alpine.$data(document.body).an().checks.filter((c) => c.status === "info").length === n, infos);
      await page.waitForSelector("#an-verdict", { state: "visible" });
      await page.evaluate(() => new Promise((r) => Alpine.nextTick(r)));
      return page.innerText("#an-verdict");
    };
    assert.match(await verdict({}), /^Todo en orden\./);
    const unread = await verdict({ queue: { status: "info", code: "queues_unread" }, printer: { status: "info", code: "printer_unreachable" } });
    assert.doesNotMatch(unread, /Todo en orden/);
    assert.match(unread, /No se ha podido comprobar todo\.[\s\S]*Sin comprobar: la cola de la impresora, la impresora\./);

    // the Tarnel lists no office printer: not "all are here"
    si.emit("state", h.baseSnapshot({ printing: { published: [], local: [], outputs: [], recent: [], written: [] } }));
    await go(page, "printers");
    await page.click("#office-reload");
    await page.waitForSelector("#office-none", { state: "visible" });
    assert.equal(await page.innerText("#office-none"), "El Tarnel no tiene impresoras de la oficina para este equipo.");
    assert.match(await page.innerText("#printers-summary"), /^0 impresoras detectadas/);
  });
});

test("truth: an office printer said to be here is offered again when none is found here", { skip }, async () => {
  const office = { printers: [{ unit: 1, name: "HP Recepción", installed_here: "HP-Rec", installable: true, driver: { kind: "driverless" } }] };
  await withPage({ answers: { OfficePrinters: office } }, async (page, si) => {
    si.emit("state", h.baseSnapshot({ printing: { published: [], local: [], outputs: [], recent: [], written: [] } }));
    await go(page, "printers");
    await page.click("#office-reload");
    await page.waitForSelector("#office-table tr[data-unit='1']");
    assert.equal(await page.$("#office-none"), null);
  });
});

test("truth: Reparar, Volver a detectar, Abrir carpeta de registros and Publicar en el Tarnel show their result or error", { skip }, async () => {
  let fail = false;
  const answer = (text) => () => { if (fail) throw Object.assign(new Error(text), {}); return null; };
  const printer = { enabled: true, error: "", queues: [{ Slug: "general", Label: "MORVIK Tarnel", uri: "ipp://127.0.0.1:63100/ipp/print", registered: true }],
    pending: [], physical: [] };
  await withPage({
    snapshot: h.baseSnapshot({ printer, printing: { published: [], local: [{ Name: "HP-2" }], outputs: [], recent: [], written: [] } }),
    answers: { RepairPrinter: answer("x"), RefreshPrinters: answer("x"), OpenLogs: answer("No se ha podido abrir la carpeta."),
      OpenTarnelPrinters: answer("No se ha podido abrir el navegador.") },
  }, async (page) => {
    const result = (name) => page.innerText(`[data-result=${name}]`);
    await go(page, "vprinter");
    await page.click("#repair-printer");
    await page.waitForSelector("[data-result=repair]", { state: "visible" });
    assert.match(await result("repair"), /^Hecho: la impresora «MORVIK Tarnel» está instalada/);
    await go(page, "printers");
    await page.click("#redetect");
    await until(page, () => /Detección hecha: 1 impresoras/.test((document.querySelector("[data-result=redetect]") || {}).innerText));
    await page.click("#open-tarnel-printers");
    await page.waitForSelector("[data-result=publish]", { state: "visible" });
    assert.match(await result("publish"), /El Tarnel se ha abierto en el navegador/);
    await go(page, "settings");
    await page.click("#open-logs");
    await page.waitForSelector("[data-result=logs]", { state: "visible" });

    fail = true;
    await page.click("#open-logs");
    await until(page, () => (document.querySelector("#page-alert") || {}).innerText.includes("No se ha podido abrir la carpeta."));
    assert.equal(await page.isVisible("[data-result=logs]"), false, "no success beside a failure");
    await go(page, "printers");
    await page.click("#open-tarnel-printers");
    await until(page, () => (document.querySelector("#page-alert") || {}).innerText.includes("No se ha podido abrir el navegador."));
  });
});

test("truth: a new count of the day reloads the latest rows", { skip }, async () => {
  await withPage({}, async (page, si) => {
    await until(page, () => Alpine.$data(document.body).s.version === "1.4.0");
    const reread = page.waitForRequest((r) => (r.postData() || "").includes('"tarnel.UI.History"'), { timeout: 15000 });
    si.emit("state", h.baseSnapshot({ today: { done: 1 } }));
    await reread;
  });
});

test("truth: a send the Tarnel keeps waiting says how long and can be cancelled; the failure is in the feed", { skip }, async () => {
  let release;
  const answers = {
    SendFile: () => new Promise((_, reject) => { release = () => reject(new Error("Envío cancelado. Puedes volver a enviarlo cuando quieras.")); }),
    CancelSend: () => { if (release) release(); return null; },
  };
  await withPage({ answers }, async (page, si) => {
    await page.evaluate(() => { const d = Alpine.$data(document.body); d.sf = { path: "/tmp/factura.pdf", channel: "c1" }; d.drawer = "send"; });
    await page.click("#send-send");
    await page.waitForSelector("#send-progress", { state: "visible", timeout: 30000 });
    assert.match(await page.innerText("#send-progress"), /^Enviando desde hace \d+ s: el Tarnel aún no ha contestado/);
    // The agent tells each retry: the attempt and when it goes, counted down.
    si.emit("send-retry", { attempt: 3, next_at: new Date(Date.now() + 20000).toISOString() });
    await until(page, () => /^El Tarnel no ha contestado: el intento 3 sale dentro de \d+ s\./.test(document.querySelector("#send-progress").innerText));
    si.emit("send-retry", { attempt: 4, next_at: new Date(Date.now() - 1000).toISOString() });
    await until(page, () => document.querySelector("#send-progress").innerText.startsWith("El Tarnel no ha contestado: el intento 4 sale ahora."));
    const reread = page.waitForRequest((r) => (r.postData() || "").includes('"tarnel.UI.History"'), { timeout: 15000 });
    await page.click("#send-cancel");
    await until(page, () => ((document.querySelector("#send-error") || {}).innerText || "").startsWith("Envío cancelado."));
    // The page hides what x-show turns off at its next frame, not with the error's text.
    await page.waitForSelector("#send-progress", { state: "hidden", timeout: 30000 });
    await reread;
    assert.equal(si.callsOf("CancelSend").length, 1);
  });
});
