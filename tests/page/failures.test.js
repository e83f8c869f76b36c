// Failures as the person meets them: the texts the agent's modules and
// libraries really write, injected through the UI service's fixture mode
// behind the real bridge (page_host fixture), each shown as one plain
// sentence with the technical text only behind "Detalles".
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withFixture } = h.hostSuite(test);
const { until } = h;

const curl = 'heartbeat: Post "http://127.0.0.1:9/api/agent/heartbeat": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server';
const localData = (error) => ({
  connections: [{ id: "k1", name: "ERP", kind: "sqlserver", host: "SRV", port: 1433, database: "conta", user: "lector",
    summary: "SRV:1433/conta", state: "error", error, warnings: [] }],
  queries: [], recent: [],
});

// name, snapshot additions, screen, where the sentence shows, the sentence,
// the raw text that must not show outside "Detalles".
const cases = [
  { name: "Tarnel down", over: { connection: "offline", last_error: curl }, screen: "home", sel: "#last-error",
    want: /^No se puede llegar al Tarnel\. Comprueba que este equipo tiene internet/, raw: "Failed to connect" },
  { name: "503 with retries", over: { connection: "offline", last_error: "heartbeat: tarnel: HTTP 503" }, screen: "home",
    sel: "#last-error", want: /^El Tarnel no está disponible ahora mismo\. Tarnel Local lo vuelve a intentar solo/, raw: "HTTP 503" },
  { name: "revocation", over: { connection: "disconnected", last_error: "heartbeat: this computer is disconnected from the Tarnel" },
    screen: "home", sel: "#last-error", want: /^Este equipo ya no está conectado al Tarnel\. Vuelve a conectarlo/, raw: "disconnected from" },
  { name: "unsigned release", over: { update: { version: "1.5.0", error: "the Tarnel published no signed manifest for 1.5.0: the release is not signed, or this build carries no release key" } },
    screen: "home", sel: "#update-banner",
    want: /^Hay una versión nueva, la 1\.5\.0, pero no se ha podido preparar: este equipo sigue con la actual\. La versión nueva no ha pasado la comprobación de su firma/,
    raw: "signed manifest", never: "se descarga sola" },
  { name: "unsigned release (settings)", over: { update: { version: "1.5.0", error: "the release manifest is not signed by the key this agent trusts" } },
    screen: "settings", sel: "#update-error", want: /^La versión nueva no ha pasado la comprobación de su firma/, raw: "not signed by the key",
    never: "se descarga sola" },
  { name: "no print system", over: { printer: { enabled: true, error: "printer: no print system runs on this computer (cupsd), so the queue is not registered",
    queues: [], pending: [], physical: [] } }, screen: "vprinter", sel: "#vprinter-error",
    want: /^Este equipo no tiene el sistema de impresión en marcha, así que la impresora «MORVIK Tarnel» no puede recibir documentos/, raw: "cupsd" },
  { name: "unreachable database", over: { local_data: localData("[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist") },
    screen: "localdata", sel: "#conn-table", want: /No se puede llegar a la base de datos\. Comprueba que su servidor está encendido/, raw: "FreeTDS" },
];

test("failures: each injected failure shows one plain sentence, its raw text only behind Detalles", { skip }, async () => {
  const answers = { PollNow: { error: "pull: Failed to connect to tarnel.example port 443 after 2 ms: Connection refused" } };
  await withFixture({ answers }, async (page, host, write) => {
    for (const c of cases) {
      write(h.baseSnapshot(c.over));
      await page.evaluate(() => Alpine.$data(document.body).refresh());
      await page.evaluate((s) => { Alpine.$data(document.body).screen = s; }, c.screen);
      await page.waitForSelector(c.sel, { state: "visible" });
      const shown = await page.innerText(c.sel);
      assert.match(shown, c.want, c.name);
      const screen = await page.innerText("#" + c.screen);
      assert.ok(!screen.includes(c.raw), `${c.name}: "${c.raw}" on screen:\n${screen}`);
      if (c.never) assert.ok(!screen.includes(c.never), `${c.name}: "${c.never}" on screen`);
      // The technical text is one click away, for support.
      await page.click(c.sel + " details summary");
      assert.ok((await page.innerText(c.sel)).includes(c.raw), c.name + ": the details hold the raw text");
      await page.click(c.sel + " details summary");
    }

    // A method's failure reaches the page's alert in words, its detail beside.
    write(h.baseSnapshot());
    await page.evaluate(() => { const d = Alpine.$data(document.body); d.screen = "home"; return d.refresh(); });
    await page.click("text=Enviar ahora");
    await page.waitForSelector("#page-alert", { state: "visible" });
    const alert = await page.innerText("#page-alert");
    assert.match(alert, /^No se puede llegar al Tarnel\./);
    assert.ok(!alert.includes("Connection refused"), alert);
    await page.click("#page-alert details summary");
    assert.match(await page.innerText("#page-alert"), /pull: Failed to connect to tarnel\.example port 443/);
  });
});

test("failures: after a revocation the connection screen does not say it is connected", { skip }, async () => {
  const snapshot = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] });
  const answers = { Connect: { result: { account: { tenant_name: "Oficina Central" }, service_code: false, service_tenant: "" } } };
  await withFixture({ snapshot, answers }, async (page, host) => {
    await until(page, () => Alpine.$data(document.body).screen === "connection");
    await page.type("#code", "abcd1234");
    await page.click("#connect");
    await until(page, () => Alpine.$data(document.body).screen === "home");
    await host.cmd("emit state " + JSON.stringify(h.baseSnapshot({ connection: "online" })));
    await page.evaluate(() => { Alpine.$data(document.body).screen = "connection"; });
    await until(page, () => /Conectado con Oficina Central/.test(document.querySelector("#connection").innerText));
    await host.cmd("emit state " + JSON.stringify(h.baseSnapshot({ connection: "disconnected", last_error: "" })));
    await until(page, () => Alpine.$data(document.body).s.connection === "disconnected");
    assert.doesNotMatch(await page.innerText("#connection"), /Conectado con/);
  });
});
