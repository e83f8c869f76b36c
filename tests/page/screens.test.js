// The connection, settings, folders, sending and virtual-printer screens and
// their drawers against the stand-in bridge: what each action sends to the UI
// service and what the person sees after its answer.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test);
const { data, until } = h;

const twoChannels = [
  { uuid: "c1", name: "Facturas", accepts: { ext: ["pdf", "tif"] }, ask: [] },
  { uuid: "c2", name: "Albaranes", accepts: { ext: [] }, ask: [] },
];

// ---- connection ----

test("the page opens no browser alert: its errors go to its own alert area", () => {
  const files = h.pageSources().filter((f) => /\.(html|js)$/.test(f.rel));
  assert.ok(files.some((f) => f.rel === "index.html"), "the page's files are read");
  for (const f of files) {
    const code = f.text.replace(/\/\/.*$/gm, "");
    assert.doesNotMatch(code, /\balert\s*\(/, f.rel);
  }
});

test("pairing: the code field, Connect's arguments and the success", { skip }, async () => {
  const snap = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] });
  const answers = {
    Connect: (args, si) => {
      si.snapshot = h.baseSnapshot();
      return { account: { tenant_name: "Clínica Norte" }, service_code: false };
    },
  };
  await withPage({ snapshot: snap, answers }, async (page, si) => {
    await until(page, () => Alpine.$data(document.body).screen === "connection");
    assert.equal(await page.isDisabled("#connect"), true, "no code: no pairing");
    assert.equal(await page.isVisible("#tarnel"), false, "the address is fixed");
    assert.match(await page.innerText("#fixed"), /Este equipo se conecta siempre a https:\/\/tarnel\.example\./);
    await page.type("#code", "abcd-1234x");
    assert.equal(await page.inputValue("#code"), "ABCD-1234", "upper case, at most nine characters");
    await page.fill("#name", "Recepción");
    await page.click("#connect");
    await until(page, () => Alpine.$data(document.body).screen === "home");
    assert.deepEqual(si.callsOf("Connect"), [["ABCD-1234", "", "Recepción"]]);
    assert.equal(await page.innerText("#home h1"), "Hola, Ana");
    assert.equal(await data(page, "connectOk"), "Conectado con Clínica Norte");
    assert.equal(await data(page, "form.code"), "");
  });
});

test("pairing: a code typed without its hyphen, or with blanks, is sent as the Tarnel shows it", { skip }, async (t) => {
  const snap = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] });
  const answers = { Connect: () => { throw new Error("El código no es válido o ha caducado."); } };
  const cases = [["abcd1234", "ABCD-1234"], ["m5rb t9jd", "M5RB-T9JD"], ["M5RB-T9JD", "M5RB-T9JD"], ["abc12", "ABC12"]];
  await withPage({ snapshot: snap, answers }, async (page, si) => {
    for (const [typed, sent] of cases) {
      await t.test(typed, async () => {
        await page.fill("#code", "");
        await page.type("#code", typed);
        const before = si.callsOf("Connect").length;
        await page.click("#connect");
        await until(page, () => !Alpine.$data(document.body).connecting && Alpine.$data(document.body).connectError !== "");
        assert.equal(si.callsOf("Connect").length, before + 1);
        assert.deepEqual(si.callsOf("Connect").at(-1)[0], sent);
        assert.equal(await page.inputValue("#code"), sent);
      });
    }
  });
});

test("pairing: an editable address is sent; a failure shows in the error line", { skip }, async () => {
  const snap = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [], tarnel_editable: true });
  const answers = { Connect: () => { throw new Error("El código no es válido o ha caducado."); } };
  await withPage({ snapshot: snap, answers }, async (page, si) => {
    await page.fill("#tarnel", "http://127.0.0.1:9999");
    await page.type("#code", "WXYZ-0000");
    await page.click("#connect");
    await page.waitForSelector("#connect-error:visible");
    assert.equal(await page.innerText("#connect-error"), "El código no es válido o ha caducado.");
    assert.deepEqual(si.callsOf("Connect"), [["WXYZ-0000", "http://127.0.0.1:9999", ""]]);
    assert.equal(await page.inputValue("#code"), "WXYZ-0000");
    assert.equal(await page.innerText("#connect"), "Conectar");
  });
});

test("install code: the reply opens the offer, keeps the account and the code; typing drops it; installing with it", { skip }, async () => {
  const answers = {
    Connect: () => ({ account: null, service_code: true, service_tenant: "Almacén Sur" }),
    InstallServiceWithCode: () => ({ supported: true, installed: true, running: true, dir: "C:\\ProgramData\\Tarnel" }),
  };
  await withPage({ answers }, async (page, si) => {
    await page.click('[data-screen="connection"]');
    await page.type("#code", "SVC1-2345");
    await page.click("#connect");
    await page.waitForSelector("#svc-offer");
    assert.match(await page.innerText("#svc-offer"), /Este código instala Tarnel Local como servicio para «Almacén Sur»\./);
    assert.equal(await page.inputValue("#code"), "SVC1-2345");
    assert.equal(await data(page, "screen"), "connection");
    assert.equal(await page.innerText("#account-card b"), "Clínica Norte");
    const reads = si.callsOf("ServiceState").length;
    assert.ok(reads >= 2, "the service state is read again after the offer");

    await page.press("#code", "End");
    await page.press("#code", "Backspace");
    assert.equal(await page.isVisible("#svc-offer"), false, "a keystroke drops the offer");

    await page.fill("#code", "");
    await page.type("#code", "SVC1-2345");
    await page.click("#connect");
    await page.click("#offer-install");
    await page.waitForSelector("#connect-ok:visible");
    assert.deepEqual(si.callsOf("InstallServiceWithCode"), [["SVC1-2345"]]);
    assert.match(await page.innerText("#connect-ok"), /^Tarnel Local ya funciona como servicio para «Almacén Sur»/);
    assert.equal(await page.inputValue("#code"), "");
    assert.equal(await page.innerText("#svc-badge"), "Funcionando");
  });
});

test("accounts: one account has no selector; two show both and switching calls SwitchAccount", { skip }, async () => {
  const two = h.baseSnapshot({ accounts: [
    { id: "a1", tenant_name: "Clínica Norte", user_email: "ana@norte.example", active: false },
    { id: "a2", tenant_name: "Almacén Sur", user_email: "ana@sur.example", active: true }] });
  await withPage({}, async (page) => {
    await page.click('[data-screen="connection"]');
    assert.equal(await page.isVisible("#accounts"), false);
  });
  await withPage({ snapshot: two }, async (page, si) => {
    await page.click('[data-screen="connection"]');
    assert.deepEqual(await page.$$eval("#accounts option", (o) => o.map((x) => x.textContent)),
      ["Clínica Norte · ana@norte.example", "Almacén Sur · ana@sur.example"]);
    assert.equal(await page.inputValue("#accounts"), "a2");
    await page.selectOption("#accounts", "a1");
    await until(page, () => true);
    await h.soon(() => si.callsOf("SwitchAccount"), [["a1"]]);
  });
});

test("disconnect: asks first, declining calls nothing; Disconnect, stays on connection; a failure lands in the pairing card", { skip }, async () => {
  let fail = false;
  const answers = { Disconnect: () => { if (fail) throw new Error("sin red"); return null; } };
  await withPage({ answers }, async (page, si) => {
    await page.click('[data-screen="connection"]');
    page.answerDialogs = false;
    await page.click("#disconnect");
    await until(page, () => true);
    await page.waitForTimeout(150);
    await h.soon(() => page.dialogs.map((d) => [d.type, d.message]), [["confirm",
      "¿Desconectar este equipo? Dejará de enviar e imprimir para este espacio de trabajo, y para volver a conectarlo hará falta un código nuevo del Tarnel."]]);
    assert.deepEqual(si.callsOf("Disconnect"), [], "declined: not disconnected");
    page.answerDialogs = true;
    await page.click("#disconnect");
    await h.soon(() => si.callsOf("Disconnect"), [[]]);
    assert.equal(page.dialogs.length, 2);
    assert.equal(await data(page, "screen"), "connection");
    fail = true;
    await page.click("#disconnect");
    await page.waitForSelector("#connect-error:visible");
    assert.equal(await page.innerText("#connect-error"), "sin red");
  });
});

// ---- the service card ----

test("service card: badge, buttons and notes by state", { skip }, async (t) => {
  const none = h.baseSnapshot({ account: null, accounts: [], connection: "not_paired" });
  const cases = [
    { name: "absent, with an account", svc: { supported: true, installed: false, running: false }, badge: "Sin instalar", cls: "badge", install: true, enabled: true },
    { name: "absent, no account", snap: none, svc: { supported: true, installed: false, running: false }, badge: "Sin instalar", install: true, enabled: false, needs: true },
    { name: "running", svc: { supported: true, installed: true, running: true, dir: "C:\\Svc" }, badge: "Funcionando", cls: "badge ok", stop: true },
    { name: "stopped", svc: { supported: true, installed: true, running: false, dir: "C:\\Svc" }, badge: "Instalado, parado", cls: "badge warn", start: true },
    { name: "unreadable, not installed", svc: { supported: true, installed: false, running: false, error: "acceso denegado" }, badge: "Estado desconocido", cls: "badge warn", unreadable: true },
  ];
  // one page takes each case's snapshot and service state in turn
  await withPage({ snapshot: cases[0].snap, service: cases[0].svc }, async (page, si) => {
    for (const c of cases) {
      await t.test(c.name, async () => {
        si.snapshot = c.snap || h.baseSnapshot();
        si.service = c.svc;
        await data(page, "refresh()");
        await data(page, "loadService()");
        await page.click('[data-screen="connection"]');
        await page.waitForSelector("#svc-card");
        assert.equal(await page.innerText("#svc-badge"), c.badge);
        if (c.cls) assert.equal(await page.getAttribute("#svc-badge", "class"), c.cls);
        assert.equal(await page.isVisible("#svc-install"), !!c.install);
        if (c.install) assert.equal(await page.isEnabled("#svc-install"), c.enabled);
        assert.equal(await page.isVisible("#svc-needs-account"), !!c.needs);
        assert.equal(await page.isVisible("#svc-stop"), !!c.stop);
        assert.equal(await page.isVisible("#svc-start"), !!c.start);
        if (c.stop || c.start) assert.match(await page.innerText("#svc-card"), /Su configuración y su registro están en C:\\Svc\./);
        if (c.unreadable) assert.match(await page.innerText("#svc-card"), /No se ha podido leer el estado del servicio: acceso denegado/);
      });
    }
  });
  await t.test("not supported: no card", async () => {
    await withPage({ service: { supported: false, installed: false, running: false } }, async (page) => {
      await page.click('[data-screen="connection"]');
      assert.equal(await page.$("#svc-card"), null);
    });
  });
});

test("service actions: the returned state is taken; a failure shows and re-reads; declining uninstall calls nothing", { skip }, async () => {
  const running = { supported: true, installed: true, running: true, dir: "C:\\Svc" };
  const answers = {
    StopService: () => ({ supported: true, installed: true, running: false, dir: "C:\\Svc" }),
    StartService: () => { throw new Error("No se ha dado la contraseña de administrador, así que no se ha cambiado nada."); },
    UninstallService: () => ({ supported: true, installed: false, running: false }),
  };
  await withPage({ service: running, answers }, async (page, si) => {
    await page.click('[data-screen="connection"]');
    await page.click("#svc-stop");
    await page.waitForSelector("#svc-start:visible");
    assert.equal(await page.innerText("#svc-badge"), "Instalado, parado");

    const reads = si.callsOf("ServiceState").length;
    await page.click("#svc-start");
    await page.waitForSelector("#svc-error:visible");
    assert.match(await page.innerText("#svc-error"), /^No se ha dado la contraseña/);
    assert.equal(si.callsOf("ServiceState").length, reads + 1);

    page.answerDialogs = false;
    await page.click("#svc-uninstall");
    await page.waitForTimeout(150);
    await h.soon(() => page.dialogs.length, 1);
    assert.match(page.dialogs[0].message, /^¿Desinstalar el servicio\?/);
    assert.deepEqual(si.callsOf("UninstallService"), [], "declined: nothing called");

    page.answerDialogs = true;
    await page.click("#svc-uninstall");
    await page.waitForSelector("#svc-install");
    assert.deepEqual(si.callsOf("UninstallService"), [[]]);
  });
});

// ---- settings ----

test("settings: language re-renders the page; the switches call their methods", { skip }, async () => {
  const answers = { SetSendTo: () => { throw new Error("no se pudo crear el acceso directo"); } };
  await withPage({ answers }, async (page, si) => {
    await page.click('[data-screen="settings"]');
    const reads = si.callsOf("Snapshot").length;
    await page.selectOption("#lang", "en");
    await until(page, () => document.querySelector("#settings h1").innerText === "Settings");
    assert.deepEqual(si.callsOf("SetLanguage"), [["en"]]);
    assert.ok(si.callsOf("Snapshot").length > reads, "the snapshot is re-read for the agent's notices");
    assert.deepEqual(await page.$$eval(".navbtn", (b) => b.map((x) => x.innerText.trim())),
      ["Home", "Connection", "Folders", "Virtual printer", "Printers", "Output folders", "Local data", "History", "Settings"]);
    assert.equal(await page.innerText(".agent-line"), "LOCAL AGENT");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.match(await page.innerText("#settings"), /Pause sending from this computer/);

    await page.click("label:has(#paused)");
    await page.click("label:has(#auto)");
    await page.click("label:has(#sendto)");
    await until(page, () => true);
    await h.soon(() => si.callsOf("SetPaused"), [[true]]);
    await h.soon(() => si.callsOf("SetAutostart"), [[false]]);
    await h.soon(() => si.callsOf("SetSendTo"), [[true]]);
    await page.waitForSelector("#page-alert:visible");
    assert.equal(await page.innerText("#page-alert span"), "no se pudo crear el acceso directo");
    assert.equal(page.dialogs, undefined, "no browser dialog");
    await page.click("#page-alert button");
    await page.waitForSelector("#page-alert", { state: "hidden" });
  });
});

test("settings: the update buttons by offer, and the check's messages", { skip }, async (t) => {
  const cases = [
    { name: "ready", update: { version: "1.5.0", ready: true }, install: true, restart: false, text: /La versión 1\.5\.0 está descargada/ },
    { name: "by the service", update: { version: "1.5.0", ready: true, by_service: true }, install: false, restart: false, text: /la instala el servicio/ },
    { name: "restart", update: { version: "1.5.0", ready: true, restart: true }, install: false, restart: true, text: /reinicia Tarnel Local/ },
    { name: "none", update: null, install: false, restart: false, text: /Al día/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await withPage({ snapshot: h.baseSnapshot({ update: c.update }) }, async (page) => {
        await page.click('[data-screen="settings"]');
        // the buttons are drawn with the card's text, once the screen shows
        await page.waitForFunction((re) => {
          const card = document.querySelector("#version-card");
          return card.offsetParent !== null && new RegExp(re).test(card.innerText);
        }, c.text.source, { timeout: 15000 });
        assert.equal(await page.isVisible("#install-update"), c.install);
        assert.equal(await page.isVisible("#restart-now"), c.restart);
        assert.match(await page.innerText("#version-card"), c.text);
        if (c.install) assert.equal(await page.innerText("#install-update"), "Instalar 1.5.0");
      });
    });
  }
  await t.test("check: downloaded, up to date, a reply with an error", async () => {
    let reply = { available: true, version: "1.6.0", path: "C:\\u\\setup.exe" };
    await withPage({ answers: { CheckUpdate: () => reply } }, async (page) => {
      await page.click('[data-screen="settings"]');
      await page.click("#check-update");
      await page.waitForSelector("#check-msg:visible");
      assert.match(await page.innerText("#check-msg"), /La versión 1\.6\.0 está descargada y comprobada/);
      reply = { available: false };
      await page.click("#check-update");
      await until(page, () => document.querySelector("#check-msg").innerText === "Ya tienes la última versión.");
      reply = { available: false, error: "la firma no es válida" };
      await page.click("#check-update");
      await until(page, () => !document.querySelector("#check-update").disabled);
      await page.waitForSelector("#page-alert:visible");
      assert.equal(await page.innerText("#page-alert span"), "la firma no es válida");
      assert.equal(page.dialogs, undefined, "no browser dialog");
    });
  });
});

test("settings: diagnostics are shown and copied", { skip }, async () => {
  await withPage({ answers: { Diagnostics: "versión 1.4.0\nconexión: online" } }, async (page, si) => {
    await page.click('[data-screen="settings"]');
    assert.equal(await page.isVisible("#copy-diag"), false);
    await page.click("#show-diag");
    await page.waitForSelector("#diag:visible");
    assert.equal(await page.innerText("#diag"), "versión 1.4.0\nconexión: online");
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#diag")).userSelect), "text");
    await page.click("#copy-diag");
    await h.soon(() => si.callsOf("CopyText"), [["versión 1.4.0\nconexión: online"]]);
  });
});

// ---- watched folders ----

const folder = { uuid: "f1", name: "Escáner", path: "C:\\Escaneos\\Recepción", channel: "c2", channel_name: "Albaranes",
  after_send: "move", keep_days: 15, settle_seconds: 45, recursive: true, is_active: true, state: "active", state_error: "", blocked_reason: "" };

test("folders: the table's rows and badges", { skip }, async () => {
  const folders = [folder,
    Object.assign({}, folder, { uuid: "f2", after_send: "delete", recursive: false, channel_name: "", is_active: false }),
    Object.assign({}, folder, { uuid: "f3", state: "error", state_error: "La carpeta no existe" }),
    Object.assign({}, folder, { uuid: "f4", state: "weird" })];
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels, folders }) }, async (page) => {
    await page.click('[data-screen="folders"]');
    await page.waitForSelector("section#folders", { state: "visible" });
    await until(page, () => document.querySelectorAll("#folder-table tbody tr").length === 4);
    const rows = await page.$$eval("#folder-table tbody tr", (trs) => trs.map((tr) => [...tr.children].slice(0, 4).map((td) => td.innerText.replace(/\u200b/g, "").trim())));
    assert.deepEqual(rows[0], ["Escáner\nC:\\Escaneos\\Recepción\nespera 45 s sin cambios · incluye subcarpetas", "Albaranes", "Mover a Enviados (15 días)", "Vigilando"]);
    assert.deepEqual(rows[1], ["Escáner\nC:\\Escaneos\\Recepción\nespera 45 s sin cambios", "—", "Borrar el original", "Detenida"]);
    assert.deepEqual(rows[2][3], "Error\nLa carpeta no existe");
    assert.deepEqual(rows[3][3], "—");
  });
});

test("folder drawer: a new folder, its picker, its channel labels and AddFolder's arguments", { skip }, async () => {
  const answers = { PickFolder: () => "C:\\Users\\ana\\Escaneos\\" };
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels }), answers }, async (page, si) => {
    await page.click('[data-screen="folders"]');
    assert.match(await page.innerText("#folders .empty"), /Ninguna carpeta vigilada todavía\./);
    await page.click("#add-folder");
    assert.equal(await page.inputValue("#ff-channel"), "", "two channels: none chosen");
    assert.deepEqual(await page.$$eval("#ff-channel option", (o) => o.map((x) => x.textContent)),
      ["Elige un canal", "Facturas  (pdf, tif)", "Albaranes"]);
    assert.equal(await page.isDisabled("#save-folder"), true);
    await page.click("#pick-folder");
    await until(page, () => document.querySelector("#ff-path").value !== "");
    assert.equal(await page.inputValue("#ff-name"), "Escaneos");
    await page.fill("#ff-name", "Mío");
    await page.click("#pick-folder");
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue("#ff-name"), "Mío", "a typed name is kept");
    await page.selectOption("#ff-channel", "c1");
    await page.selectOption("#ff-after", "delete");
    assert.equal(await page.isVisible("#ff-keep"), false, "delete hides the keep days");
    await page.selectOption("#ff-after", "move");
    await page.fill("#ff-keep", "5000");
    await page.click("label:has(#rec)");
    // The field says at least 5 seconds: less, blank, a fraction or more than
    // an hour stay in the drawer with the field's message.
    for (const typed of ["2", "", "4.5", "3601", "0"]) {
      await page.fill("#ff-settle", typed);
      await page.click("#save-folder");
      await until(page, () => document.querySelector("#ff-settle-hint").classList.contains("bad-text"));
      assert.equal(await page.innerText("#ff-settle-hint"),
        "Escribe un número de segundos entre 5 y 3600: con menos, un escaneo a medias podría enviarse.", typed);
      assert.equal(await page.isVisible("#drawer-folder"), true);
    }
    assert.deepEqual(si.callsOf("AddFolder"), [], "nothing under 5 s was sent");
    await page.fill("#ff-settle", "5");
    assert.equal(await page.innerText("#ff-settle-hint"), "Un archivo se envía cuando lleva este tiempo sin cambiar, para no mandar un escaneo a medias.");
    await page.click("#save-folder");
    await page.waitForSelector("#drawer-folder", { state: "detached" });
    assert.deepEqual(si.callsOf("AddFolder"), [["Mío", "C:\\Users\\ana\\Escaneos\\", "c1", "move", 5, 5000, true]]);
    const reads = si.callsOf("Snapshot").length;
    await page.waitForTimeout(1000);
    await h.soon(() => si.callsOf("Snapshot").length, reads + 1, "one re-read 800 ms later");
  });
});

test("folder drawer: one channel is preselected; a cancelled picker changes nothing; a failure stays in the drawer", { skip }, async () => {
  const answers = { PickFolder: "", AddFolder: () => { throw new Error("La carpeta ya está vigilada"); } };
  await withPage({ answers }, async (page, si) => {
    await page.click('[data-screen="folders"]');
    await page.click("#add-folder");
    assert.equal(await page.inputValue("#ff-channel"), "c1");
    await page.fill("#ff-path", "D:\\Scans");
    await page.click("#pick-folder");
    await h.soon(async () => [await page.inputValue("#ff-path"), await page.inputValue("#ff-name")], ["D:\\Scans", ""]);
    await page.click("#save-folder");
    await page.waitForSelector("#folder-error:visible");
    assert.equal(await page.innerText("#folder-error"), "La carpeta ya está vigilada");
    assert.equal(await page.innerText("#save-folder"), "Guardar");
    assert.deepEqual(si.callsOf("AddFolder"), [["", "D:\\Scans", "c1", "move", 30, 30, false]]);
  });
});

test("folder drawer: editing, UpdateFolder with a null active flag, removing; pause with six nulls", { skip }, async () => {
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels, folders: [folder] }) }, async (page, si) => {
    await page.click('[data-screen="folders"]');
    await page.click("#folder-table button:has-text('Editar')");
    assert.equal(await page.innerText("#drawer-folder h1"), "Carpeta vigilada");
    assert.notEqual(await page.getAttribute("#ff-path", "readonly"), null);
    assert.equal(await page.$("#pick-folder"), null);
    assert.equal(await page.inputValue("#ff-channel"), "c2");
    await page.selectOption("#ff-after", "delete");
    await page.click("#save-folder");
    await page.waitForSelector("#drawer-folder", { state: "detached" });
    assert.deepEqual(si.callsOf("UpdateFolder"), [["f1", "Escáner", "c2", "delete", 45, 15, true, null]]);

    await page.click("#folder-table button:has-text('Editar')");
    page.answerDialogs = false;
    await page.click("#remove-folder");
    await page.waitForTimeout(150);
    await h.soon(() => page.dialogs.map((d) => [d.type, d.message]), [["confirm",
      "¿Dejar de vigilar esta carpeta? Los archivos que se dejen en ella ya no se enviarán."]]);
    assert.deepEqual(si.callsOf("RemoveFolder"), [], "declined: still watched");
    assert.equal(await page.isVisible("#drawer-folder"), true);
    page.answerDialogs = true;
    await page.click("#remove-folder");
    await page.waitForSelector("#drawer-folder", { state: "detached" });
    assert.deepEqual(si.callsOf("RemoveFolder"), [["f1"]]);

    await page.click("#folder-table button:has-text('Pausar')");
    await h.soon(() => si.callsOf("UpdateFolder")[1], ["f1", null, null, null, null, null, null, false]);
  });
});

test("folders: the add button waits for a pairing", { skip }, async () => {
  await withPage({ snapshot: h.baseSnapshot({ connection: "not_paired" }) }, async (page) => {
    await page.click('[data-screen="folders"]');
    assert.equal(await page.isDisabled("#add-folder"), true);
  });
});

// ---- sending ----

test("send drawer: a batch of three files, one after another, each into its channel", { skip }, async () => {
  let n = 0;
  const answers = { SendFile: () => ({ job: { status: ++n === 2 ? "rejected" : "done", message: "Entregado " + n, error: "" } }) };
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels }), answers }, async (page, si) => {
    si.emit("send-files", ["/a/1.pdf", "/a/2.pdf", "/a/3.pdf"]);
    await page.waitForSelector("#drawer-send");
    assert.equal(await page.inputValue("#sf-path"), "/a/1.pdf");
    assert.equal(await page.isVisible("#send-next"), false, "no reply yet");
    await page.selectOption("#sf-channel", "c2");
    await page.click("#send-send");
    await page.waitForSelector("#send-result");
    assert.equal(await page.innerText("#send-result"), "Entregado Entregado 1");
    assert.equal(await page.getAttribute("#send-result", "class"), "alert ok");
    assert.equal(await page.innerText("#send-next"), "Siguiente archivo (2)");

    // a single file handed over meanwhile keeps the waiting list
    si.emit("send-file", "/b/x.pdf");
    await until(page, () => document.querySelector("#sf-path").value === "/b/x.pdf");
    assert.deepEqual(await data(page, "sendQueue"), ["/a/2.pdf", "/a/3.pdf"]);
    assert.equal(await page.$("#send-result"), null, "the last reply is cleared");

    await page.click("#send-send");
    await page.waitForSelector("#send-result");
    assert.equal(await page.getAttribute("#send-result", "class"), "alert warn");
    await page.click("#send-next");
    assert.equal(await page.inputValue("#sf-path"), "/a/2.pdf");
    assert.equal(await page.inputValue("#sf-channel"), "c2", "the channel is kept");
    await page.selectOption("#sf-channel", "c1");
    await page.click("#send-send");
    await page.waitForSelector("#send-result");
    assert.equal(await page.innerText("#send-next"), "Siguiente archivo (1)");
    await page.click("#send-next");
    await page.click("#send-send");
    await page.waitForSelector("#send-result");
    assert.equal(await page.isVisible("#send-next"), false, "nothing left: no next button");
    assert.equal(await page.isVisible("#drawer-send"), true, "the drawer stays with the reply");
    assert.deepEqual(si.callsOf("SendFile"), [["/a/1.pdf", "c2", false], ["/b/x.pdf", "c2", false], ["/a/2.pdf", "c1", false], ["/a/3.pdf", "c1", false]]);
  });
});

test("send drawer: from home with one channel; the picker; a failure; close empties the queue, the backdrop keeps it", { skip }, async () => {
  const answers = { PickFile: "/c/scan.tif", SendFile: () => { throw new Error("El canal no admite .tif"); } };
  await withPage({ answers }, async (page, si) => {
    await page.click("#send-file");
    assert.equal(await page.inputValue("#sf-channel"), "c1");
    assert.equal(await page.isDisabled("#send-send"), true);
    await page.click("#pick-file");
    await until(page, () => document.querySelector("#sf-path").value === "/c/scan.tif");
    await page.click("#send-send");
    await page.waitForSelector("#send-error:visible");
    assert.equal(await page.innerText("#send-error"), "El canal no admite .tif");

    si.emit("send-files", ["/q/1", "/q/2", "/q/3"]);
    await until(page, () => document.querySelector("#sf-path").value === "/q/1");
    await page.mouse.click(100, 300);
    await page.waitForSelector("#drawer-send", { state: "detached" });
    assert.deepEqual(await data(page, "sendQueue"), ["/q/2", "/q/3"]);
    si.emit("send-files", []);
    await page.waitForTimeout(100);
    assert.equal(await data(page, "drawer"), null, "an empty list opens nothing");
    await page.click("#send-file");
    await page.click("#send-close");
    assert.deepEqual(await data(page, "sendQueue"), []);
  });
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels, connection: "offline" }) }, async (page) => {
    assert.equal(await page.isDisabled("#send-file"), true, "offline: no sending from home");
  });
});

test("pending files at start are offered", { skip }, async () => {
  await withPage({ answers: { PendingFiles: ["/p/1.pdf", "/p/2.pdf"] } }, async (page) => {
    await page.waitForSelector("#drawer-send");
    assert.equal(await page.inputValue("#sf-path"), "/p/1.pdf");
    assert.deepEqual(await data(page, "sendQueue"), ["/p/2.pdf"]);
  });
});

// ---- virtual printer ----

const printer = {
  enabled: true, error: "", default_channel: "c1", always_ask: false, forward: "", physical: ["HP Oficina", "Brother"],
  queues: [
    { Slug: "general", Label: "MORVIK Tarnel", Channel: "", Dedicated: false, uri: "ipp://127.0.0.1:8631/general", registered: true, error: "" },
    { Slug: "albaranes", Label: "MORVIK Tarnel · Albaranes", Channel: "c2", Dedicated: true, uri: "ipp://127.0.0.1:8631/albaranes", registered: false, error: "lpadmin falló" },
    { Slug: "gone", Label: "MORVIK Tarnel · Viejo", Channel: "zz", Dedicated: true, uri: "ipp://x", registered: true, error: "" }],
  pending: [],
};

test("virtual printer: the queues, and SetPrinter with all four settings on every change", { skip }, async () => {
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels, printer }) }, async (page, si) => {
    await page.click('[data-screen="vprinter"]');
    // Read while the screen is still hidden, a cell's innerText is all of its
    // text, the hidden parts too.
    await page.waitForSelector("section#vprinter", { state: "visible" });
    const rows = await page.$$eval("#vprinter-detail tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.innerText.trim())));
    assert.deepEqual(rows, [
      ["MORVIK Tarnel\nipp://127.0.0.1:8631/general", "Pregunta el canal al imprimir", "Instalada"],
      ["MORVIK Tarnel · Albaranes\nipp://127.0.0.1:8631/albaranes", "Albaranes", "No instalada\nlpadmin falló"],
      ["MORVIK Tarnel · Viejo\nipp://x", "—", "Instalada"]]);
    assert.equal(await page.inputValue("#default-channel"), "c1");
    // Each change is made once the one before has reached the host.
    await page.click("label:has(#ask)");
    await h.soon(() => si.callsOf("SetPrinter").length, 1);
    await page.waitForTimeout(100);
    await page.selectOption("#forward", "Brother");
    await h.soon(() => si.callsOf("SetPrinter").length, 2);
    await page.waitForTimeout(100);
    await page.selectOption("#default-channel", "");
    await h.soon(() => si.callsOf("SetPrinter").length, 3);
    await page.waitForTimeout(100);
    await page.click("label:has(#prn)");
    await h.soon(() => si.callsOf("SetPrinter"), [
      [true, "c1", true, ""], [true, "c1", false, "Brother"], [true, "", false, ""], [false, "c1", false, ""]]);
  });
});

test("virtual printer: what is hidden when off, without a default channel, without physical printers; a failure alerts", { skip }, async () => {
  const off = Object.assign({}, printer, { enabled: false, error: "el puerto 8631 está ocupado" });
  await withPage({ snapshot: h.baseSnapshot({ printer: off }) }, async (page) => {
    await page.click('[data-screen="vprinter"]');
    assert.equal(await page.$("#vprinter-detail"), null);
    assert.match(await page.innerText("#vprinter"), /el puerto 8631 está ocupado/);
  });
  const bare = Object.assign({}, printer, { default_channel: "", physical: [] });
  const answers = { SetPrinter: () => { throw new Error("no se pudo arrancar"); } };
  await withPage({ snapshot: h.baseSnapshot({ printer: bare }), answers }, async (page, si) => {
    await page.click('[data-screen="vprinter"]');
    assert.equal(await page.$("#ask"), null);
    assert.equal(await page.$("#forward"), null);
    const reads = si.callsOf("Snapshot").length;
    await page.click("label:has(#prn)");
    await page.waitForSelector("#page-alert:visible");
    assert.equal(await page.innerText("#page-alert span"), "no se pudo arrancar");
    assert.equal(page.dialogs, undefined, "no browser dialog");
    assert.equal(si.callsOf("Snapshot").length, reads + 1, "re-read either way");
  });
});

// ---- print drawer ----

test("print drawer: preselection, questions by type, changing the channel clears answers, the last one closes", { skip }, async () => {
  const channels = [
    { uuid: "c1", name: "Facturas", accepts: { ext: [] }, ask: [
      { key: "client", label: "Cliente", type: "select", required: true, default: "", options: [{ value: "n", label: "Norte" }, { value: "s", label: "Sur" }] },
      { key: "amount", label: "Importe", type: "number", required: false, default: "0" },
      { key: "day", label: "Día", type: "date", required: false, default: "" },
      { key: "note", label: "Nota", type: "textarea", required: false, default: "sin nota" }] },
    { uuid: "c2", name: "Albaranes", accepts: { ext: [] }, ask: [] }];
  const pending = [{ id: 11, name: "Factura 7.pdf", bytes: 1536, at: "2026-03-05T14:07:00" }, { id: 12, name: "Otro.pdf", bytes: 10, at: "" }];
  const snap = h.baseSnapshot({ channels, printer: Object.assign({}, printer, { default_channel: "", pending }) });
  await withPage({ snapshot: snap, answers: { ResolvePrintJob: (args, si) => {
    si.snapshot = Object.assign({}, si.snapshot, { printer: Object.assign({}, si.snapshot.printer, { pending: si.snapshot.printer.pending.filter((j) => j.id !== args[0]) }) });
    return null;
  }, DiscardPrintJob: (args, si) => {
    si.snapshot = Object.assign({}, si.snapshot, { printer: Object.assign({}, si.snapshot.printer, { pending: [] }) });
    return null;
  } } }, async (page, si) => {
    assert.match(await page.innerText("#home"), /2 impresiones esperan a que elijas canal\./);
    await page.click("#home button:has-text('Elegir canal')");
    const job = '[data-job="11"]';
    assert.match(await page.innerText(job), /Factura 7\.pdf\n2 KB · 5\/3\/26, 14:07/);
    assert.equal(await page.inputValue(job + " .pj-channel"), "", "two channels, no default: none");
    assert.equal(await page.isDisabled(job + " button:has-text('Enviar')"), true);
    await page.selectOption(job + " .pj-channel", "c1");
    assert.deepEqual(await page.$$eval(job + " label.field > span", (s) => s.map((x) => x.textContent)), ["Canal", "Cliente *", "Importe", "Día", "Nota"]);
    assert.deepEqual(await page.$$eval(job + " [data-key]", (e) => e.map((x) => [x.tagName, x.type, x.placeholder || ""])),
      [["SELECT", "select-one", ""], ["INPUT", "number", "0"], ["INPUT", "date", ""], ["INPUT", "text", "sin nota"]]);
    await page.selectOption(job + ' [data-key="client"]', "s");
    await page.fill(job + ' [data-key="note"]', "urgente");
    await page.selectOption(job + " .pj-channel", "c2");
    await page.selectOption(job + " .pj-channel", "c1");
    assert.equal(await page.inputValue(job + ' [data-key="note"]'), "", "the channel change cleared the answers");
    await page.fill(job + ' [data-key="note"]', "urgente");
    await page.click(job + " button:has-text('Enviar')");
    await page.waitForSelector(job, { state: "detached" });
    assert.deepEqual(si.callsOf("ResolvePrintJob"), [[11, "c1", { note: "urgente" }]]);
    assert.equal(await page.isVisible("#drawer-print"), true, "a job still waits");
    await page.click('[data-job="12"] button:has-text("Descartar")');
    await page.waitForSelector("#drawer-print", { state: "detached" });
    assert.deepEqual(si.callsOf("DiscardPrintJob"), [[12]]);
  });
});

test("print drawer: the only channel or the printer's default is preselected for a new job; a failure stays", { skip }, async () => {
  const pending = [{ id: 5, name: "a.pdf", bytes: 2000000, at: "" }];
  await withPage({ snapshot: h.baseSnapshot({ printer: Object.assign({}, printer, { default_channel: "", pending }) }),
    answers: { ResolvePrintJob: () => { throw new Error("Falta el cliente"); } } }, async (page) => {
    assert.deepEqual(await data(page, "pf"), { 5: { channel: "c1", fields: {} } });
    await page.click("#home button:has-text('Elegir canal')");
    assert.match(await page.innerText('[data-job="5"]'), /1\.9 MB · —/);
    await page.click('[data-job="5"] button:has-text("Enviar")');
    await page.waitForSelector("#print-error:visible");
    assert.equal(await page.innerText("#print-error"), "Falta el cliente");
  });
  await withPage({ snapshot: h.baseSnapshot({ channels: twoChannels, printer: Object.assign({}, printer, { default_channel: "c2", pending }) }) }, async (page) => {
    assert.deepEqual(await data(page, "pf"), { 5: { channel: "c2", fields: {} } });
  });
});
