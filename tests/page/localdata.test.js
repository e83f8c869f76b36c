// The local-data screen and its connection drawer against the stand-in
// bridge: the badges and warnings of the connections, the Tarnel's queries
// and runs, and what each kind of connection sends when it is saved.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const suite = h.browserSuite(test);
const { data, until } = h;
const { skip } = suite;


const local_data = {
  connections: [
    { id: "k1", name: "ERP", kind: "sqlserver", host: "SRV", port: 1433, database: "conta", user: "lector", options: "", tables: ["dbo.A", "dbo.B"],
      summary: "SRV:1433/conta", state: "ok", warnings: ["superuser", "writes"] },
    { id: "k2", name: "Stock", kind: "file", database: "C:\\Datos\\stock.xlsx", summary: "stock.xlsx", state: "error", error: "no existe", warnings: [] },
    { id: "k3", name: "Almacén", kind: "api", base_url: "http://10.0.0.9", auth: { login_url: "http://10.0.0.9/login" }, allow: [{ pattern: "/v1/*" }], summary: "10.0.0.9" },
  ],
  queries: [{ uuid: "q1", name: "Facturas del día", connection: "ERP", schedule: "", last_run_at: "2026-12-14T08:00:00Z", last_status: "done", last_rows: 12 },
    { uuid: "q2", name: "Stock", connection: "Stock", schedule: "cada hora", last_status: "unchanged" }],
  recent: [{ uuid: "r1", query: "Alta", connection: "ERP", write: true, status: "done", rows: 2, at: "2026-12-14T08:00:00Z" },
    { uuid: "r2", query: "Facturas del día", connection: "ERP", status: "error", error: "timeout", at: "2026-12-14T07:00:00Z" }],
};

test("local data: badges, warnings, queries, runs and a failed test", { skip }, async () => {
  const si = new h.StandIn({ snapshot: h.baseSnapshot({ local_data }), answers: { TestDataConnection: () => { throw new Error("no responde"); } } });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/?screen=localdata");
  try {
    const row = (id) => page.innerText(`#conn-table tr[data-id="${id}"]`);
    assert.match(await row("k1"), /ERP\s+SRV:1433\/conta\s+SQL Server\s+Accesible\s+Es superusuario\s*Puede escribir \(INSERT, UPDATE, DELETE\)/);
    assert.match(await row("k2"), /Archivo Excel \/ CSV\s+Error\s+no existe[\s\S]*Abrir/);
    assert.match(await row("k3"), /API REST\s+Sin probar/);
    assert.doesNotMatch(await row("k3"), /Abrir/, "only file connections open");
    assert.match(await page.innerText("#ld-warn"), /^El usuario puede más de lo necesario\./);
    assert.match(await page.innerText("#query-table"), /Facturas del día\s+ERP\s+A demanda\s+.+\s+12 filas[\s\S]*cada hora\s+—\s+archivo sin cambios/);
    assert.match(await page.innerText("#ld-recent"), /Alta\s+.+ · ERP · escritura\s+Hecha · 2 filas afectadas[\s\S]*Error\s+timeout/);

    await page.click('#conn-table tr[data-id="k2"] [data-act=test]');
    await until(page, () => document.querySelector("#ld-error"));
    assert.match(await page.innerText("#ld-error"), /no responde/);
    assert.deepEqual(si.callsOf("TestDataConnection"), [["k2"]]);
    await page.click("#ld-error .btn");
    assert.equal(await page.$("#ld-error"), null);
  } finally {
    await page.close();
    await si.stop();
  }
});

test("connection drawer: what each kind sends", { skip }, async () => {
  const si = new h.StandIn({ snapshot: h.baseSnapshot({ local_data }), answers: { PickFile: "C:\\Datos\\pedidos.2026.csv" } });
  const origin = await si.start();
  const page = await suite.browser.open(origin, "/?screen=localdata&drawer=conn");
  try {
    await until(page, () => document.querySelector("#drawer-conn"));
    assert.equal(await page.isDisabled("#save-conn"), true, "no name, no database");
    // a new API connection left as it is sends the one default request
    await page.selectOption("#cf-kind", "api");
    await page.fill("#cf-name", "Almacén 2");
    await page.fill("#cf-base", "http://10.0.0.10");
    await page.click("#allow-add");
    await page.fill(".allow-row >> nth=1 >> input", "   ");
    await page.click("#save-conn");
    await until(page, () => !document.querySelector("#drawer-conn"));
    assert.deepEqual(si.callsOf("SaveApiConnection"), [["", "Almacén 2", "http://10.0.0.10", "", "", "", "token", ["GET /api/*"]]]);

    // editing an API connection: its rows, a blank row dropped, HEAD kept, no password typed
    await page.click('#conn-table tr[data-id="k3"] [data-act=edit]');
    assert.equal(await page.inputValue("#cf-token"), "token");
    await page.click("#allow-add");
    await page.selectOption(".allow-row >> nth=1 >> select", "HEAD");
    await page.fill(".allow-row >> nth=1 >> input", " /v2/estado ");
    await page.click("#allow-add");
    await page.fill(".allow-row >> nth=2 >> input", "");
    await page.click("#save-conn");
    await until(page, () => !document.querySelector("#drawer-conn"));
    assert.deepEqual(si.callsOf("SaveApiConnection")[1],
      ["k3", "Almacén", "http://10.0.0.9", "http://10.0.0.9/login", "", "", "token", ["GET /v1/*", "HEAD /v2/estado"]]);

    // a database connection edited: tables joined, split again trimmed, empty password
    await page.click('#conn-table tr[data-id="k1"] [data-act=edit]');
    assert.equal(await page.inputValue("#cf-tables"), "dbo.A, dbo.B");
    assert.equal(await page.getAttribute("#cf-password", "placeholder"), "(sin cambios)");
    await page.fill("#cf-tables", " dbo.A ,, dbo.C* ,");
    await page.click("#save-conn");
    await until(page, () => !document.querySelector("#drawer-conn"));
    assert.deepEqual(si.callsOf("SaveDataConnection")[0], ["k1", "ERP", "sqlserver", "SRV", 1433, "conta", "lector", "", "", ["dbo.A", "dbo.C*"]]);

    // a file picked with the name empty takes the file's name less its last extension
    await data(page, "openNewConn()");
    await page.selectOption("#cf-kind", "file");
    await page.click("#pick-file");
    await until(page, () => document.querySelector("#cf-name").value !== "");
    assert.equal(await page.inputValue("#cf-name"), "pedidos.2026");
    await page.click("#save-conn");
    await until(page, () => !document.querySelector("#drawer-conn"));
    assert.deepEqual(si.callsOf("SaveDataConnection")[1], ["", "pedidos.2026", "file", "", 0, "C:\\Datos\\pedidos.2026.csv", "", "", "", []]);

    // removing asks first
    await page.click('#conn-table tr[data-id="k2"] [data-act=edit]');
    page.answerDialogs = false;
    await page.click("#remove-conn");
    assert.deepEqual(si.callsOf("RemoveDataConnection"), []);
    page.answerDialogs = true;
    await page.click("#remove-conn");
    await until(page, () => !document.querySelector("#drawer-conn"));
    assert.deepEqual(si.callsOf("RemoveDataConnection"), [["k2"]]);
    assert.deepEqual(h.Browser.offOrigin(page, origin), []);
  } finally {
    await page.close();
    await si.stop();
  }
});
