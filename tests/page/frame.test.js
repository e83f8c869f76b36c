// The page's frame against the stand-in bridge: the text table, the formats,
// the start rules, the service-only mode and the host events.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test);

// Every text key the page looks up, literal or built from a family.
function pageKeys() {
  const html = h.pageSources().map((f) => f.text).join("\n");
  const keys = new Set();
  // a literal key is followed by the end of the call or its next argument;
  // a prefix followed by "+" belongs to a family below
  for (const m of html.matchAll(/\btf?\(\s*["']([a-z_]+(?:\.[a-z_]+)*)["']\s*[,)]/g)) keys.add(m[1]);
  for (const m of html.matchAll(/"(home\.update_[a-z_]+)"/g)) keys.add(m[1]);
  const families = {
    "nav.": ["home", "connection", "folders", "vprinter", "printers", "outputs", "localdata", "history", "settings", "agent"],
    "connection.": ["not_paired", "online", "offline", "disconnected"],
    "state.": ["active", "paused", "error", "stopped", "unknown"],
    "status.": ["done", "duplicate", "warning", "rejected", "error", "received", "processing", "pending"],
    "queue.": ["seen", "settling", "queued", "sending", "error", "sent", "rejected", "gone"],
    "source.": ["folder", "manual", "printer", "explorer", "clipboard", "test", "mobile", "email", "api"],
    "outputs.on_": ["rename", "overwrite", "skip"],
    "outputs.": ["writing", "written", "skipped", "error"],
    "outputs.tok.": ["name", "ext", "date", "time", "process", "document"],
    "kind.": ["intake", "print", "output", "data_run", "data_write", "edit"],
    "st.": ["printing", "done", "error", "writing", "written", "skipped", "running", "unchanged", "opening", "editing", "saved", "uploading", "uploaded"],
  };
  for (const m of html.matchAll(/\bkey: "([a-z_]+\.[a-z_.]+)"/g)) keys.add(m[1]);
  for (const [prefix, names] of Object.entries(families)) for (const n of names) keys.add(prefix + n);
  for (const m of html.matchAll(/screenTitles: \{([^}]*)\}/g)) for (const k of m[1].matchAll(/"([a-z_.]+)"/g)) keys.add(k[1]);
  return [...keys];
}

test("texts: every key the page uses has a Spanish and an English text; lookup falls back", { skip }, async () => {
  await withPage({}, async (page) => {
    const table = await page.evaluate(async () => (await import("/js/texts.js")).TEXTS);
    const keys = pageKeys();
    assert.ok(keys.length > 150, "keys found in the page: " + keys.length);
    const missing = keys.filter((k) => !(k in table.es) || !(k in table.en));
    assert.deepEqual(missing, []);
    assert.deepEqual(Object.keys(table.es).sort(), Object.keys(table.en).sort(), "both languages hold the same keys");
    const fallback = await page.evaluate(async () => {
      const { TEXTS } = await import("/js/texts.js");
      TEXTS.es["only.es"] = "solo en español";
      const d = Alpine.$data(document.body);
      d.lang = "en";
      return [d.t("only.es"), d.t("no.such.key"), d.tf("conn.fixed", { s: "https://x" })];
    });
    assert.deepEqual(fallback, ["solo en español", "no.such.key", "This computer always connects to https://x."]);
  });
});

test("formats: sizes, the zero time and relative times in both languages", { skip }, async () => {
  await withPage({}, async (page) => {
    const got = await page.evaluate(async () => {
      const { fmtBytes, fmtDate, ago } = await import("/js/format.js");
      const now = Date.now();
      const at = (s) => new Date(now - s * 1000).toISOString();
      return {
        bytes: [0, 1023, 1024, 1536, 1048575, 1572864].map(fmtBytes),
        zero: [fmtDate("0001-01-01T00:00:00Z", "es"), fmtDate("", "en")],
        es: [ago(at(30), "es", now), ago(at(90), "es", now), ago(at(7200), "es", now), ago(at(86400), "es", now)],
        en: [ago(at(30), "en", now), ago(at(90), "en", now), ago(at(7200), "en", now), ago(at(86400), "en", now)],
        date: [fmtDate("2026-03-05T14:07:00", "es"), fmtDate("2026-03-05T14:07:00", "en")],
      };
    });
    assert.deepEqual(got.bytes, ["0 B", "1023 B", "1 KB", "2 KB", "1024 KB", "1.5 MB"]);
    assert.deepEqual(got.zero, ["—", "—"]);
    assert.deepEqual(got.es, ["ahora", "hace 2 minutos", "hace 2 horas", "ayer"]);
    assert.deepEqual(got.en, ["now", "2 minutes ago", "2 hours ago", "yesterday"]);
    assert.deepEqual(got.date, ["5/3/26, 14:07", "05/03/2026, 14:07"]);
  });
});

const notPaired = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [], channels: [] });

test("start: the screen the start rules choose", { skip }, async (t) => {
  const cases = [
    { name: "not paired, no service: connection", snap: notPaired, path: "/", screen: "connection", drawer: null },
    { name: "screen=settings wins over not paired", snap: notPaired, path: "/?screen=settings", screen: "settings", drawer: null },
    { name: "folders with the new-folder drawer", snap: h.baseSnapshot(), path: "/?screen=folders&drawer=new", screen: "folders", drawer: "folder" },
    { name: "a drawer without a screen", snap: h.baseSnapshot(), path: "/?drawer=send", screen: "home", drawer: "send" },
    { name: "an unknown drawer opens nothing", snap: h.baseSnapshot(), path: "/?screen=folders&drawer=bogus", screen: "folders", drawer: null },
    { name: "paired: home", snap: h.baseSnapshot(), path: "/", screen: "home", drawer: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withPage({ snapshot: c.snap, path: c.path }, async (page) => {
        await page.waitForFunction((want) => Alpine.$data(document.body).screen === want, c.screen);
        await page.waitForTimeout(100);
        await h.soon(() => page.evaluate(() => Alpine.$data(document.body).drawer), c.drawer);
        assert.ok(await page.isVisible("section#" + c.screen));
      });
    });
  }
});

test("start: a failed Language and Snapshot leave a usable Spanish page", { skip }, async () => {
  const boom = () => { throw new Error("no"); };
  await withPage({ answers: { Language: boom, Snapshot: boom, DeepLink: boom, PendingFiles: boom } }, async (page) => {
    await page.waitForFunction(() => Alpine.$data(document.body).screen === "connection");
    assert.equal(await page.innerText('[data-screen="home"]'), "Inicio");
    assert.equal(await page.innerText(".foot"), "Sin conectar\nv");
  });
});

test("snapshot: missing lists and maps are filled in and every screen renders", { skip }, async () => {
  const bare = { version: "2.0.0", connection: "online", account: { tenant_name: "X", user_name: "", user_email: "" },
    printer: { enabled: true, default_channel: "" } };
  await withPage({ snapshot: bare }, async (page) => {
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    for (const s of ["home", "connection", "folders", "vprinter", "printers", "outputs", "localdata", "history", "settings"]) {
      await page.click(`[data-screen="${s}"]`);
    }
    const s = await page.evaluate(() => Alpine.$data(document.body).s);
    assert.deepEqual([s.channels, s.folders, s.pending_installs, s.printer.pending, s.printer.queues, s.printer.physical], [[], [], [], [], [], []]);
    assert.deepEqual(s.printing, { published: [], local: [], outputs: [], recent: [], written: [] });
    assert.deepEqual(s.local_data, { connections: [], queries: [], recent: [] });
    assert.equal(await page.textContent("#home h1"), "Inicio");
    assert.deepEqual(errors, []);
  });
});

const serviceState = { supported: true, installed: true, running: true, dir: "C:\\ProgramData\\Tarnel", stale: false,
  status: { paired: true, workspace: "Almacén Sur", device_name: "Servidor almacén", last_contact: new Date().toISOString() } };

test("service-only mode: user screens show the banner, home and footer show the service", { skip }, async () => {
  await withPage({ snapshot: notPaired, service: serviceState }, async (page) => {
    await page.waitForTimeout(300);
    await h.soon(() => page.evaluate(() => Alpine.$data(document.body).screen), "home");
    assert.match(await page.textContent("#home"), /Este equipo trabaja como servicio para «Almacén Sur»/);
    assert.match(await page.textContent(".foot"), /Servicio funcionando para Almacén Sur.*Servidor almacén/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('[data-screen="folders"]')).opacity), "0.55");
    for (const s of ["folders", "vprinter", "printers", "outputs", "localdata", "history"]) {
      await page.click(`[data-screen="${s}"]`);
      assert.match(await page.textContent("#needs-user"), /Conectar mi usuario/, s);
      assert.equal(await page.isVisible("#folder-table"), false);
    }
    await page.click("#needs-user button");
    assert.equal(await page.evaluate(() => Alpine.$data(document.body).screen), "connection");
    // the dot follows the service: running and fresh is green, an error grey
    const dot = () => page.evaluate(() => getComputedStyle(document.querySelector(".dot")).backgroundColor);
    assert.equal(await dot(), "rgb(111, 207, 151)");
    await page.evaluate(() => { Alpine.$data(document.body).svcState = { supported: true, installed: true, running: true, error: "denied" }; });
    assert.equal(await dot(), "rgb(143, 163, 168)");
    assert.equal(await page.textContent("#svc-badge"), "Estado desconocido");
  });
});

test("events: state, deeplink, send-file, open-analyze, edit-error and agent events", { skip }, async () => {
  await withPage({}, async (page, si) => {
    await page.waitForFunction(() => document.querySelector("#home h1").textContent === "Hola, Ana");
    si.emit("state", h.baseSnapshot({ connection: "offline", paused_local: true }));
    await page.waitForFunction(() => document.querySelector("#home .badge").textContent === "Sin conexión con el Tarnel · En pausa");

    si.emit("deeplink", { Action: "connect", Code: "abcd-efgh", Tarnel: "https://other.example", Ref: "", Tenant: "", Raw: "" });
    await page.waitForFunction(() => Alpine.$data(document.body).screen === "connection");
    // the address may not be edited here: only the code is taken
    assert.deepEqual(await page.evaluate(() => Alpine.$data(document.body).form), { tarnel: "", code: "ABCD-EFGH", name: "" });

    si.emit("send-file", "/home/ana/a.pdf");
    await page.waitForSelector("#drawer-send");
    assert.equal(await page.inputValue("#sf-path"), "/home/ana/a.pdf");
    await page.click("#send-close");

    si.emit("open-analyze", "");
    await page.waitForFunction(() => Alpine.$data(document.body).screen === "analyze");
    si.emit("edit-error", "El documento ya no existe");
    await page.waitForFunction(() => Alpine.$data(document.body).screen === "home");
    assert.equal(await page.textContent("#home .alert.bad span"), "El documento ya no existe");

    const before = si.callsOf("Snapshot").length;
    si.emit("agent:print-job", { id: 7 });
    await page.waitForSelector("#drawer-print");
    assert.equal(si.callsOf("Snapshot").length, before + 1);

    // A snapshot read before a pushed one but answered after it is dropped.
    si.emit("state", h.baseSnapshot({ seq: 9, connection: "offline" }));
    await page.waitForFunction(() => Alpine.$data(document.body).seq === 9);
    si.snapshot = h.baseSnapshot({ seq: 8 });
    await page.evaluate(() => { Alpine.$data(document.body).drawer = null; });
    si.emit("agent:print-job", { id: 8 });
    await page.waitForSelector("#drawer-print");
    assert.equal(si.callsOf("Snapshot").length, before + 2);
    assert.equal(await page.textContent("#home .badge"), "Sin conexión con el Tarnel");
    si.emit("state", h.baseSnapshot({ seq: 10 }));
    await page.waitForFunction(() => document.querySelector("#home .badge").textContent === "Conectado");
  });
});

test("deeplink with an editable address: a link without one keeps the typed address", { skip }, async () => {
  await withPage({ snapshot: h.baseSnapshot({ tarnel_editable: true }) }, async (page, si) => {
    await page.click('[data-screen="connection"]');
    await page.fill("#tarnel", "https://typed.example");
    si.emit("deeplink", { Action: "connect", Code: "WXYZ-1234", Tarnel: "", Ref: "", Tenant: "", Raw: "" });
    await page.waitForFunction(() => document.querySelector("#code").value === "WXYZ-1234");
    assert.equal(await page.inputValue("#tarnel"), "https://typed.example");
    si.emit("deeplink", { Action: "connect", Code: "QQQQ-1111", Tarnel: "https://link.example", Ref: "", Tenant: "", Raw: "" });
    await page.waitForFunction(() => document.querySelector("#tarnel").value === "https://link.example");
  });
});
