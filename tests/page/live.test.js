// The page against the real bridge, the real UI service and a real agent
// paired to the stand-in Tarnel (page_host live), and against the UI
// service's fixture mode behind the real bridge (page_host fixture).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const h = require("./harness.js");

const { skip, withLive, withFixture } = h.hostSuite(test);
const { until, soon } = h;

async function pair(page) {
  await until(page, () => Alpine.$data(document.body).screen === "connection");
  await page.type("#code", "abcd-1234");
  await page.fill("#name", "PC-RECEPCION");
  await page.click("#connect");
  await until(page, () => Alpine.$data(document.body).screen === "home");
  await until(page, () => document.querySelector("#home .badge").innerText === "Conectado");
}

test("live: a typed code pairs and home shows the account; the language re-renders and is kept", { skip }, async () => {
  await withLive(async (page) => {
    await pair(page);
    assert.equal(await page.innerText("#home h1"), "Hola, Ana");
    assert.match(await page.innerText(".foot"), /Oficina Central\nana@example\.test/);
    // The agent is online as soon as the Tarnel answers its first pull, and
    // holds the channels a moment later, once it has vetted the configuration.
    await soon(() => page.isEnabled("#send-file"), true, "online with channels: sending is open");

    await page.click('[data-screen="settings"]');
    await page.selectOption("#lang", "en");
    await until(page, () => document.querySelector("#settings h1").innerText === "Settings");
    assert.equal(await page.innerText('[data-screen="folders"]'), "Folders");
    await page.click('[data-screen="home"]');
    assert.equal(await page.innerText("#home h1"), "Hello, Ana");
    assert.equal(await page.innerText("#home .badge"), "Connected");
    await page.reload();
    await until(page, () => window.Alpine && Alpine.$data(document.body).lang === "en");
    assert.equal(await page.innerText('[data-screen="home"]'), "Home");
  });
});

test("live: a folder added through the drawer reaches the agent and the Tarnel and is listed", { skip }, async () => {
  const dir = h.tempDir("folder");
  const scans = path.join(dir, "Escaneos");
  fs.mkdirSync(scans);
  try {
    await withLive(async (page, host) => {
      await pair(page);
      await page.click('[data-screen="folders"]');
      await page.click("#add-folder");
      await host.cmd("pick " + scans);
      await page.click("#pick-folder");
      await until(page, () => document.querySelector("#ff-name").value === "Escaneos");
      await page.selectOption("#ff-channel", "c0000000-0000-4000-8000-000000000002");
      await page.fill("#ff-settle", "12");
      await page.click("#save-folder");
      await page.waitForSelector("#drawer-folder", { state: "detached" });
      await page.waitForSelector("#folder-table tbody tr");
      const row = await page.innerText("#folder-table tbody tr");
      assert.match(row, /Escaneos/);
      assert.match(row, /espera 12 s sin cambios/);
      assert.match(row, /Mover a Enviados \(30 días\)/);
      const folders = await host.cmd("folders");
      assert.equal(folders.length, 1);
      assert.equal(folders[0].path, scans);
      assert.equal(folders[0].channel, "c0000000-0000-4000-8000-000000000002");
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("live: three files handed to the window are sent one after another", { skip }, async () => {
  const dir = h.tempDir("send");
  const files = [1, 2, 3].map((i) => {
    const p = path.join(dir, `doc-${i}.pdf`);
    fs.writeFileSync(p, "%PDF-1.4\n" + "x".repeat(100 * i) + "\n%%EOF\n");
    return p;
  });
  try {
    await withLive(async (page, host) => {
      await pair(page);
      await host.cmd("emit send-files " + JSON.stringify(files));
      await page.waitForSelector("#drawer-send");
      await page.selectOption("#sf-channel", "c0000000-0000-4000-8000-000000000001");
      for (let left = 2; left >= 0; left--) {
        await page.click("#send-send");
        await page.waitForSelector("#send-result", { timeout: 60000 });
        if (left > 0) {
          assert.equal(await page.innerText("#send-next"), `Siguiente archivo (${left})`);
          await page.click("#send-next");
        }
      }
      assert.equal(await page.isVisible("#send-next"), false);
      assert.equal(await page.isVisible("#drawer-send"), true);
      const jobs = await host.cmd("jobs");
      assert.equal(jobs.length, 3, JSON.stringify(jobs));
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("live: the service card installs; declining the uninstall runs nothing", { skip }, async () => {
  await withLive(async (page, host) => {
    await pair(page);
    await page.click('[data-screen="connection"]');
    await page.click("#svc-install");
    await page.waitForSelector("#svc-uninstall");
    assert.equal(await page.innerText("#svc-badge"), "Funcionando");
    const before = await host.cmd("service-runs");
    page.answerDialogs = false;
    await page.click("#svc-uninstall");
    await page.waitForTimeout(300);
    assert.deepEqual(await host.cmd("service-runs"), before, "declined: nothing run");
    page.answerDialogs = true;
    await page.click("#svc-uninstall");
    await page.waitForSelector("#svc-install");
    assert.deepEqual((await host.cmd("service-runs")).slice(before.length), [["uninstall"]]);
  });
});

test("live: an install code's reply opens the offer and pairs nothing", { skip }, async () => {
  await withLive(async (page, host) => {
    await host.cmd("service-code Almacén Sur");
    await until(page, () => Alpine.$data(document.body).screen === "connection");
    await page.type("#code", "SVC1-2345");
    await page.click("#connect");
    await page.waitForSelector("#svc-offer");
    assert.match(await page.innerText("#svc-offer"), /servicio para «Almacén Sur»/);
    assert.equal(await page.inputValue("#code"), "SVC1-2345");
    assert.equal(await page.$("#account-card"), null, "nothing was paired");
    await page.click("#offer-install");
    await page.waitForSelector("#connect-ok:visible");
    assert.deepEqual(await host.cmd("service-runs"), [["install", "SVC1-2345"]]);
    assert.match(await page.innerText("#connect-ok"), /ya funciona como servicio para «Almacén Sur»/);
  });
});

test("fixture: the real bridge serves the page in a state from files, and records its calls", { skip }, async () => {
  const snapshot = h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] });
  const answers = {
    ServiceState: { result: { supported: true, installed: true, running: false, dir: "C:\\Svc", stale: false,
      status: { paired: true, workspace: "Almacén Sur", device_name: "Servidor" } } },
    Language: { result: "en" },
  };
  await withFixture({ snapshot, answers, path: "/?screen=folders" }, async (page, host) => {
    await page.waitForSelector("#needs-user");
    assert.match(await page.innerText("#needs-user"), /The service already works for “Almacén Sur”/);
    assert.match(await page.innerText(".foot"), /Service stopped\nServidor/);
    // the history's reads run beside the start's own steps
    const calls = (await host.cmd("calls")).map((c) => c.method).filter((m) => !["History", "Events", "Pending"].includes(m));
    assert.deepEqual(calls.slice(0, 5), ["Language", "Snapshot", "DeepLink", "PendingFiles", "ServiceState"]);
  });
});

test("live: a CSV connection saved from the drawer is listed with its badge, and its test reaches it",
  { skip }, async () => {
  const dir = h.tempDir("data");
  const csv = path.join(dir, "pedidos.2026.csv");
  fs.writeFileSync(csv, "id,cliente,total\n1,Norte,120.5\n2,Sur,80\n");
  try {
    await withLive(async (page, host) => {
      await pair(page);
      await page.click('[data-screen="localdata"]');
      await page.click("#add-conn");
      await page.selectOption("#cf-kind", "file");
      await host.cmd("pick " + csv);
      await page.click("#pick-file");
      await until(page, () => document.querySelector("#cf-name").value === "pedidos.2026");
      await page.click("#save-conn");
      await until(page, () => !document.querySelector("#drawer-conn") || Alpine.$data(document.body).connError);
      assert.equal(await page.evaluate(() => Alpine.$data(document.body).connError), "", "the save's error");
      await page.waitForSelector("#conn-table tbody tr");
      const row = () => page.innerText("#conn-table tbody tr");
      assert.match(await row(), /pedidos\.2026[\s\S]*Archivo Excel \/ CSV/);
      assert.match(await row(), /Sin probar|Accesible/);
      await page.click("#conn-table tbody tr [data-act=test]");
      await until(page, () => /Accesible/.test(document.querySelector("#conn-table tbody tr").innerText));
      assert.equal(await page.$("#ld-error"), null);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
