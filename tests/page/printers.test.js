// The printers screen against the stand-in bridge: the local queues and what
// the Tarnel sees of them, the office's printers with their drivers and the
// reasons they cannot be installed, and an install handed to the service
// followed on the page's own clock until it gives up.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const suite = h.browserSuite(test);
const { data, until } = h;
const { skip } = suite;


const printing = {
  published: [{ name: "HP-Rec", alias: "Recepción", default: true }],
  local: [
    { Name: "HP-Rec", Kind: "laser", Default: true, Shared: true, Capabilities: { description: "HP LaserJet 400", model: "M401", source: "ppd", duplex: true, color: false } },
    { Name: "Zebra", Kind: "label", Shared: false, Capabilities: { source: "ppd" } },
    { Name: "Nueva", Kind: "", Shared: false, Capabilities: {} },
  ],
  outputs: [], written: [],
  recent: [{ uuid: "r1", name: "albaran.pdf", queue: "HP-Rec", copies: 1, status: "done", at: "2026-12-14T10:00:00Z" },
    { uuid: "r2", name: "etiquetas.pdf", queue: "Zebra", copies: 3, status: "error", error: "sin papel", at: "2026-12-14T10:05:00Z" }],
};
const office = {
  site: { name: "Centro" },
  printers: [
    { unit: 1, name: "HP Recepción", installed_here: "HP-Rec", installable: true, driver: { kind: "package", name: "HP" } },
    { unit: 2, name: "Kyocera", model: "TASKalfa", ip: "10.0.0.7", site: "Centro", installable: true,
      driver: { kind: "package", name: "Kyocera TASKalfa 2.1", version: "2_1" } },
    { unit: 3, name: "Brother", model: "Brother", ip: "10.0.0.8", installable: true, driver: { kind: "package", name: "Brother", version: "2_1", hint: "Del Tarnel" } },
    { unit: 4, name: "Canon", installable: true, driver: { kind: "none", reason: "no_ppd" } },
    { unit: 5, name: "Epson", installable: false, reason: "no_address", driver: { kind: "driverless" } },
  ],
};

test("printers: queues, office card and an install the service never finishes", { skip }, async () => {
  const si = new h.StandIn({
    snapshot: h.baseSnapshot({ printing }),
    answers: {
      OfficePrinters: office,
      InstallOnThisComputer: (args) => args[0] === 3 ? { via: "service", install: { uuid: "o3", status: "pending" } }
        : { via: "window", install: { uuid: "o2", status: "failed", summary: "Sin permiso", error: "acceso denegado (5)" } },
      InstallStatus: { uuid: "o3", status: "pending" },
      SetPrinterShared: null,
    },
  });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/?screen=printers", null, (p) => p.clock.install());
  try {
    await until(page, () => document.querySelector("#office-table"));
    const row = (name) => page.innerText(`#local-queues tr[data-name="${name}"]`);
    assert.match(await row("HP-Rec"), /HP LaserJet 400\s+HP-Rec\s+Predeterminada del sistema\s+M401\s+De la oficina: HP Recepción/);
    assert.match(await row("HP-Rec"), /Láser\s+Doble cara\s+Recepción · por defecto/);
    assert.match(await row("Zebra"), /Etiquetas\s+El controlador no lo dice\s+Sin publicar/);
    assert.match(await row("Nueva"), /Sin leer todavía/);
    assert.equal(await page.innerText("#printers-summary"), "3 impresoras detectadas · 1 enviadas al Tarnel · 1 publicadas.");
    const recent = await page.innerText("#tarnel-recent");
    assert.doesNotMatch(recent, /HP-Rec · ×/);
    assert.match(recent, /Zebra · ×3/);

    assert.match(await page.innerText("#office-card"), /Sede Centro: las impresoras/);
    const units = await page.$$eval("#office-table tr[data-unit]", (els) => els.map((e) => Number(e.dataset.unit)));
    assert.deepEqual(units, [2, 3, 4, 5], "the one installed here is left out");
    const cell = (u) => page.innerText(`#office-table tr[data-unit="${u}"]`);
    assert.match(await cell(2), /^Kyocera\s+TASKalfa · 10\.0\.0\.7 · Centro\s+Kyocera TASKalfa 2\.1\s/);
    assert.match(await cell(3), /^Brother\s+10\.0\.0\.8\s+Brother 2\.1\s+Del Tarnel/);
    assert.match(await cell(4), /No hay controlador para este sistema\s+No hay controlador para este sistema/);
    assert.equal(await page.$('#office-table tr[data-unit="4"] [data-act=install]'), null);
    assert.match(await cell(5), /Sin controlador \(AirPrint \/ IPP\)\s+El Tarnel no sabe su dirección/);

    await page.click('#office-table tr[data-unit="2"] [data-act=install]');
    await until(page, () => /Sin permiso/.test(document.querySelector('#office-table tr[data-unit="2"]').innerText));
    assert.equal(await page.textContent('#office-table tr[data-unit="2"] details pre'), "acceso denegado (5)", "the detail, closed");

    // from here the page's time moves only when the test moves it
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    // The page reads again 3 s after each answer: how many such reads it has
    // set, so that the clock moves on only once the answer before is in (on a
    // loaded machine an answer still on its way would shift every read after).
    await page.evaluate(() => {
      const set = window.setTimeout;
      window.armed = 0;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms === 3000) window.armed++;
        return set.call(this, fn, ms, ...rest);
      };
    });
    const armed = () => page.evaluate(() => window.armed);
    await page.click('#office-table tr[data-unit="3"] [data-act=install]');
    await until(page, () => /Esperando a que termine/.test(document.querySelector('#office-table tr[data-unit="3"]').innerText));
    const reads = () => si.callsOf("InstallStatus").length;
    await page.clock.runFor(1900);
    assert.equal(reads(), 0, "nothing read before 2 s");
    await page.clock.runFor(200);
    await until(page, () => true);
    // each read is awaited for up to 5 s (15 s in the loop) of real time: a loaded machine answers late
    for (let i = 0; i < 250 && reads() < 1; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(si.callsOf("InstallStatus")[0], ["o3"]);
    // then one read every 3 s until 5 minutes have passed since the start
    const gaveUp = () => page.$eval('#office-table tr[data-unit="3"] .inst', (e) => /5 minutos/.test(e.innerText));
    for (let n = 1; n < 200; n++) {
      for (let i = 0; i < 6000 && (await armed()) < n && !(await gaveUp()); i++) await new Promise((r) => setTimeout(r, 10));
      if (await gaveUp()) break;
      assert.equal(await armed(), n, "the read before was answered within a minute");
      await page.clock.runFor(3000);
    }
    assert.equal(await page.innerText('#office-table tr[data-unit="3"] .inst'), "El servicio no ha terminado en 5 minutos: mira el Tarnel más tarde.");
    // the last read may still be on its way when the text shows
    for (let i = 0; i < 500 && reads() < 101; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(reads(), 101, "at 2 s, then every 3 s up to 5 min, and the first read past it gives up");

    await page.click('#local-queues tr[data-name="Zebra"] .knob');
    await until(page, () => true);
    for (let i = 0; i < 500 && si.callsOf("SetPrinterShared").length === 0; i++) await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(si.callsOf("SetPrinterShared"), [["Zebra", true]]);

    // without an account the card goes and opening the screen asks nothing
    si.snapshot = h.baseSnapshot({ printing, account: null });
    await data(page, "refresh()");
    const loads = si.callsOf("OfficePrinters").length;
    await data(page, "go('home')");
    await data(page, "go('printers')");
    assert.equal(await page.$("#office-card"), null);
    assert.equal(si.callsOf("OfficePrinters").length, loads);
  } finally {
    // the clock belongs to the browser context, which the next test shares
    await page.clock.resume().catch(() => {});
    await page.close();
    await si.stop();
  }
});

test("printers: allowing an operation and a pending install, and home's queue check", { skip }, async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const si = new h.StandIn({
    snapshot: h.baseSnapshot({ printing,
      pending_operations: [{ uuid: "op1", what: "Cambiar «HP-Rec» al puerto fijo", state: "failed", error: "acceso denegado" }],
      pending_installs: [{ uuid: "pi1", queue: "Kyocera", host: "10.0.0.7", package: "kx", state: "failed", summary: "Falta el controlador", error: "pnputil 0x800f0247" },
        { uuid: "pi2", queue: "Canon", host: "10.0.0.9", state: "running" }],
      maintenance: { queues: [{ name: "HP-Rec", state: "ok" }] } }),
    answers: { OfficePrinters: { printers: [] }, RunPendingOperation: () => gate, RunPendingInstall: () => { throw new Error("no"); },
      // An answer that reaches the page a while after the call reached the host.
      CheckQueuesNow: () => new Promise((r) => setTimeout(() => r(null), 300)) },
  });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/", null, (p) => p.clock.install());
  try {
    await page.clock.resume();
    assert.match(await page.innerText("#home [data-block=operations]"), /actualizar 1 impresora/);
    await page.click("#home [data-block=installs] .btn");
    await until(page, () => Alpine.$data(document.body).screen === "printers");
    assert.ok(si.callsOf("OfficePrinters").length >= 1, "the home alert loads the office's printers");
    const pi = (u) => `#pending-installs [data-uuid="${u}"]`;
    assert.match(await page.innerText(pi("pi1")), /«Kyocera»[\s\S]*10\.0\.0\.7 · con su controlador\s+Falta el controlador/);
    assert.equal(await page.textContent(pi("pi1") + " details pre"), "pnputil 0x800f0247");
    assert.equal(await page.isDisabled(pi("pi2") + " .btn"), true, "running");
    assert.equal(await page.innerText(pi("pi2") + " .btn"), "Instalando…");

    await page.click('#pending-ops [data-uuid="op1"] .btn');
    await until(page, () => document.querySelector('#pending-ops [data-uuid="op1"] .btn').disabled);
    assert.equal(await page.innerText('#pending-ops [data-uuid="op1"] .btn'), "Actualizando…");
    const refreshes = si.callsOf("RefreshPrinters").length;
    release(null);
    await until(page, () => !document.querySelector('#pending-ops [data-uuid="op1"] .btn').disabled);
    assert.deepEqual(si.callsOf("RunPendingOperation"), [["op1"]]);
    for (let i = 0; i < 500 && si.callsOf("RefreshPrinters").length === refreshes; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(si.callsOf("RefreshPrinters").length, refreshes + 1, "a done operation asks for the printers again");
    await page.click(pi("pi1") + " .btn");
    await h.soon(() => si.callsOf("RunPendingInstall"), [["pi1"]]);
    await page.waitForTimeout(100);
    assert.equal(si.callsOf("RefreshPrinters").length, refreshes + 1, "a failed install does not");

    // "Volver a comprobar" stays disabled for 4 s, then re-reads
    await page.evaluate(() => Alpine.$data(document.body).go("home"));
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    // The 4 s start when the host's answer reaches the page's script, which on
    // a loaded machine can be well after the host has answered: the page's
    // bridge, wrapped here, counts the answers it has handed on, and the clock
    // moves only once this one is among them (the page's own continuation
    // runs in the same turn, before anything the test asks of the page next).
    await page.evaluate(() => {
      const call = window.bridge.call;
      window.checksAnswered = 0;
      window.bridge.call = (name, ...args) => {
        const answer = call(name, ...args);
        if (!name.endsWith(".CheckQueuesNow")) return answer;
        return answer.finally(() => window.checksAnswered++);
      };
    });
    await page.click("#check-queues");
    await until(page, () => document.querySelector("#check-queues").innerText === "Comprobando…");
    await h.soon(() => si.callsOf("CheckQueuesNow"), [[]]);
    await until(page, () => window.checksAnswered === 1);
    const reads = si.callsOf("Snapshot").length;
    await page.clock.runFor(3900);
    assert.equal(await page.isDisabled("#check-queues"), true);
    await page.clock.runFor(200);
    await until(page, () => !document.querySelector("#check-queues").disabled);
    assert.deepEqual(si.callsOf("CheckQueuesNow"), [[]]);
    for (let i = 0; i < 500 && si.callsOf("Snapshot").length === reads; i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(si.callsOf("Snapshot").length > reads, "re-read after 4 s");
  } finally {
    // the clock belongs to the browser context, which the next test shares
    await page.clock.resume().catch(() => {});
    await page.close();
    await si.stop();
  }
});
