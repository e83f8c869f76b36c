// The printing analysis against the stand-in bridge: from the idle chips to
// the verdict, a problem's solution applied through its method, the texts
// filled from a problem's params, and when an old analysis is reset.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const suite = h.browserSuite(test);
const { data, until } = h;
const { skip } = suite;

const ids = ["spooler", "queue", "documents", "network", "printer"];
const checks = (statuses, extra) => ids.map((id, i) => Object.assign({ id, status: statuses[i], code: "", params: {}, problems: [] }, (extra || {})[id]));
const targets = [{ name: "HP-2", label: "HP recepción" }, { name: "ZB", label: "Zebra" }];

test("analysis: idle, step 3 of 5, a problem resolved, the verdict and help", { skip }, async () => {
  const at = "2026-12-15T10:00:00Z";
  const problem = { key: "p1", code: "queue_stopped", params: { queue: "HP-2", reason: "error del controlador" }, kind: "fix", state: "" };
  const person = { key: "p2", code: "jam", params: { where: "" }, kind: "person", state: "" };
  const done = (pState) => ({ state: "done", target: "HP-2", at, service: false, checks: checks(["ok", "warn", "ok", "ok", "warn"], {
    spooler: { code: "spooler_ok" }, documents: { code: "documents_ok" }, network: { code: "network_ok", params: { host: "10.0.0.5" } },
    queue: { problems: [Object.assign({}, problem, { state: pState })] }, printer: { problems: [person] } }) });
  const si = new h.StandIn({
    snapshot: h.baseSnapshot({ analysis: { state: "idle", service: false } }),
    answers: {
      AnalysisTargets: targets,
      StartAnalysis: (args, si) => { si.snapshot = h.baseSnapshot({ analysis: { state: "running", target: args[0], checks: checks(["ok", "ok", "running", "pending", "pending"]) } }); },
      ResolveProblem: (args, si) => { si.snapshot = h.baseSnapshot({ analysis: done("done") }); },
      AskForHelp: (args, si) => { const a = done("done"); a.help_at = "2026-12-15T10:05:00Z"; si.snapshot = h.baseSnapshot({ analysis: a }); },
    },
  });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/");
  try {
    await page.click("#home-analyze");
    await until(page, () => document.querySelectorAll("#an-idle .chip").length === 3);
    assert.equal(await page.getAttribute('#an-idle .chip[data-target=""]', "aria-pressed"), "true", "all, chosen");
    assert.match(await page.innerText("#an-idle"), /Si hay que arreglar algo, el sistema te pedirá permiso/);
    assert.deepEqual(si.callsOf("StartAnalysis"), [], "opening from home does not start");
    await page.click('#an-idle .chip[data-target="HP-2"]');
    assert.equal(await page.getAttribute('#an-idle .chip[data-target="HP-2"]', "aria-pressed"), "true");
    await page.click("#an-start");
    await until(page, () => document.querySelector("#an-progress"));
    assert.deepEqual(si.callsOf("StartAnalysis"), [["HP-2"]]);
    assert.equal(await page.innerText("#an-progress"), "Paso 3 de 5");
    assert.match(await page.innerText('[data-check="network"]'), /En espera/);
    assert.match(await page.innerText('[data-check="documents"]'), /Mirando…/);

    si.emit("state", h.baseSnapshot({ analysis: { state: "running", checks: checks(["ok", "ok", "ok", "ok", "ok"]) } }));
    await until(page, () => document.querySelector("#an-progress").innerText === "Paso 5 de 5");

    si.emit("state", h.baseSnapshot({ analysis: done("") }));
    await until(page, () => document.querySelector("#an-verdict"));
    assert.equal(await page.innerText("#an-progress"), "HP recepción", "done: the target's label");
    const queue = await page.innerText('[data-check="queue"]');
    assert.match(queue, /«HP-2» está parada en este equipo: error del controlador\./);
    assert.match(queue, /Lo arreglamos desde aquí/);
    assert.match(await page.innerText('[data-check="printer"]'), /Hay papel atascado\.\s+Necesitamos tu mano/, "an empty where adds nothing");
    assert.match(await page.innerText('[data-check="network"]'), /La impresora contesta en 10\.0\.0\.5\./);
    assert.match(await page.innerText("#an-verdict"), /^Quedan 2 cosas\./);
    assert.equal(await page.getAttribute("#an-verdict", "class"), "alert warn");

    await page.click('[data-key="p1"] [data-act=resolve]');
    await until(page, () => /Arreglado\./.test(document.querySelector('[data-check="queue"]').innerText));
    assert.deepEqual(si.callsOf("ResolveProblem"), [["p1"]]);
    assert.match(await page.innerText("#an-verdict"), /^Queda 1 cosa\./);

    assert.equal(await page.isDisabled("#an-help"), false);
    await page.click("#an-help");
    await until(page, () => document.querySelector("#an-help").disabled);
    assert.match(await page.innerText("#an-still"), /Hemos avisado al servicio técnico con este análisis\./);

    // help asked for an older analysis leaves the button enabled
    const older = done("done");
    older.help_at = "2026-12-15T09:00:00Z";
    si.emit("state", h.baseSnapshot({ analysis: older }));
    await until(page, () => !document.querySelector("#an-help").disabled);

    // "Ya está, volver a mirar" starts it again for the same target
    await page.click('[data-key="p2"] [data-act=again]');
    await until(page, () => Alpine.$data(document.body).an().state === "running");
    assert.deepEqual(si.callsOf("StartAnalysis").at(-1), ["HP-2"]);
    assert.deepEqual(h.Browser.offOrigin(page, origin), []);
  } finally {
    await page.close();
    await si.stop();
  }
});

test("analysis: filling texts from params, and the reset on opening for another queue", { skip }, async () => {
  const si = new h.StandIn({
    snapshot: h.baseSnapshot({ analysis: { state: "done", target: "HP-2", at: "2026-12-15T10:00:00Z", checks: [] } }),
    answers: { AnalysisTargets: targets, ResetAnalysis: (a, si) => { si.snapshot = h.baseSnapshot({ analysis: { state: "idle" } }); } },
  });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/");
  try {
    const cases = [
      ["an.p.job_waiting", { doc: "", queue: "HP-2", minutes: 89 }, "«Un documento» lleva 89 min esperando en «HP-2». No lo hemos tocado: saldrá en cuanto la impresora lo reciba."],
      ["an.p.job_waiting", { doc: "a.pdf", queue: "Q", minutes: 90 }, "«a.pdf» lleva 2 h esperando en «Q». No lo hemos tocado: saldrá en cuanto la impresora lo reciba."],
      ["an.p.job_waiting", { doc: "a.pdf", queue: "Q", minutes: 2880 }, "«a.pdf» lleva 2 días esperando en «Q». No lo hemos tocado: saldrá en cuanto la impresora lo reciba."],
      ["an.p.job_waiting", { queue: "Q" }, "«Un documento» lleva 0 min esperando en «Q». No lo hemos tocado: saldrá en cuanto la impresora lo reciba."],
      ["an.p.toner_low", { colour: "cyan" }, "Queda poco tóner cian."],
      ["an.p.toner_low", {}, "Queda poco tóner."],
      ["an.p.jam", { where: "bandeja 2" }, "Hay papel atascado (bandeja 2)."],
      ["an.p.queue_stopped", { queue: "HP" }, "«HP» está parada en este equipo."],
      ["an.p.printer_moved", { queue: "HP", from: "10.0.0.5", to: "10.0.0.9" },
        "«HP» ha cambiado de dirección: estaba en 10.0.0.5 y ahora está en 10.0.0.9. Este equipo la seguía buscando en la antigua."],
      ["an.p.net_no_answer", { queue: "HP" }, "«HP» no contesta en ."],
    ];
    const got = await page.evaluate((cs) => cs.map(([k, p]) => { const d = Alpine.$data(document.body); return d.anFill(d.t(k), p); }), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
    const lines = await page.evaluate(() => {
      const d = Alpine.$data(document.body);
      return [d.anCheckText({ status: "ok", code: "printer_ok", params: { toner: 40 } }), d.anCheckText({ status: "ok", code: "printer_ok", params: {} }),
        d.anCheckText({ status: "ok", code: "queue_ok", params: { queue: "HP" } }), d.anCheckText({ status: "ok", code: "queue_ok", params: { count: 3 } })];
    });
    assert.deepEqual(lines, ["Lista. Tóner negro al 40 %.", "Lista.", "«HP» está en orden.", "3 colas en orden."]);

    // the same queue keeps the finished analysis; another one resets it
    await data(page, "openAnalyze('HP-2', false)");
    assert.deepEqual(si.callsOf("ResetAnalysis"), []);
    await data(page, "openAnalyze('ZB', false)");
    assert.deepEqual(si.callsOf("ResetAnalysis"), [[]]);
    await until(page, () => document.querySelector("#an-idle"));
    assert.equal(await page.getAttribute('#an-idle .chip[data-target="ZB"]', "aria-pressed"), "true");
  } finally {
    await page.close();
    await si.stop();
  }
});
