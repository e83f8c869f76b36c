// The output folders screen and drawer against the stand-in bridge.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness.js");

const { skip, withPage } = h.standInSuite(test, "/?screen=outputs");

const printing = (over) => Object.assign({ published: [], local: [], recent: [], outputs: [], written: [] }, over);
const out = { uuid: "o1", name: "Salida ERP", path: "D:\\ERP\\entrada", pattern: "{date}-{name}", on_exists: "skip", is_active: false };

test("outputs: the table, the files written and their badges", { skip }, async () => {
  const written = [
    { uuid: "w1", name: "F-1.pdf", folder: "Salida ERP", status: "written", error: "", at: "" },
    { uuid: "w2", name: "F-2.pdf", folder: "Salida ERP", status: "error", error: "disco lleno", at: "" },
    { uuid: "w3", name: "F-3.pdf", folder: "Salida ERP", status: "skipped", error: "", at: "" }];
  await withPage({ snapshot: h.baseSnapshot({ printing: printing({ outputs: [out, Object.assign({}, out, { uuid: "o2", on_exists: "rename", is_active: true })], written }) }) }, async (page) => {
    // innerText has the cell's line break only once the screen is shown.
    await page.waitForSelector("#output-table tbody tr", { state: "visible" });
    const rows = await page.$$eval("#output-table tbody tr", (trs) => trs.map((tr) => [...tr.children].slice(0, 4).map((c) => c.innerText.replace(/\u200b/g, "").trim())));
    assert.deepEqual(rows, [["Salida ERP", "D:\\ERP\\entrada", "{date}-{name}\nNo hacer nada", "desactivada"],
      ["Salida ERP", "D:\\ERP\\entrada", "{date}-{name}\nEscribirlo con un número añadido", "Activa"]]);
    assert.deepEqual(await page.$$eval("#output-recent .badge", (b) => b.map((x) => [x.textContent, x.className])),
      [["Escrito", "badge ok"], ["Error", "badge bad"], ["Ya existía", "badge warn"]]);
    assert.match(await page.innerText("#output-recent"), /disco lleno/);
  });
  await withPage({ snapshot: h.baseSnapshot() }, async (page) => {
    assert.equal(await page.innerText("#outputs .empty"), "No hay carpetas de salida en este equipo.");
    assert.equal(await page.$("#output-recent"), null);
  });
});

test("output drawer: a new folder from the start address, its picker and an empty pattern sent as {name}", { skip }, async () => {
  await withPage({ path: "/?screen=outputs&drawer=output", answers: { PickFolder: "/srv/salidas/erp/" } }, async (page, si) => {
    await page.waitForSelector("#drawer-output");
    assert.equal(await page.inputValue("#of-pattern"), "{name}");
    assert.equal(await page.inputValue("#of-exists"), "rename");
    assert.equal(await page.$("#oact"), null, "no active switch for a new folder");
    assert.equal(await page.isDisabled("#save-output"), true);
    await page.click("#pick-output");
    await page.waitForFunction(() => document.querySelector("#of-path").value !== "");
    assert.equal(await page.inputValue("#of-name"), "erp");
    await page.fill("#of-pattern", "");
    await page.selectOption("#of-exists", "overwrite");
    await page.click("#save-output");
    await page.waitForSelector("#drawer-output", { state: "detached" });
    assert.deepEqual(si.callsOf("AddOutputFolder"), [["erp", "/srv/salidas/erp/", "{name}", "overwrite"]]);
  });
});

test("output drawer: editing sends the active flag, removing asks nothing, failures stay in the drawer", { skip }, async () => {
  let fail = true;
  const answers = {
    UpdateOutputFolder: () => { if (fail) throw new Error("Ese nombre ya existe"); return null; },
    RemoveOutputFolder: () => null,
  };
  await withPage({ snapshot: h.baseSnapshot({ printing: printing({ outputs: [out] }) }), answers }, async (page, si) => {
    await page.click("#output-table button:has-text('Editar')");
    assert.equal(await page.innerText("#drawer-output h1"), "Carpeta de salida");
    assert.notEqual(await page.getAttribute("#of-path", "readonly"), null);
    assert.equal(await page.$("#pick-output"), null);
    await page.click("label:has(#oact)");
    await page.click("#save-output");
    await page.waitForSelector("#output-error:visible");
    assert.equal(await page.innerText("#output-error"), "Ese nombre ya existe");
    fail = false;
    await page.click("#save-output");
    await page.waitForSelector("#drawer-output", { state: "detached" });
    assert.deepEqual(si.callsOf("UpdateOutputFolder").at(-1), ["o1", "Salida ERP", "{date}-{name}", "skip", true]);
    await page.click("#output-table button:has-text('Editar')");
    await page.click("#remove-output");
    await page.waitForSelector("#drawer-output", { state: "detached" });
    assert.deepEqual(si.callsOf("RemoveOutputFolder"), [["o1"]]);
    assert.equal(page.dialogs, undefined);
  });
});

test("output drawer: an unknown or unclosed word in the pattern is refused, naming the words it may carry", { skip }, async () => {
  await withPage({ path: "/?screen=outputs&drawer=output", answers: { PickFolder: "/srv/erp" } }, async (page, si) => {
    await page.waitForSelector("#drawer-output");
    await page.click("#pick-output");
    await page.waitForFunction(() => document.querySelector("#of-path").value !== "");
    const words = "nombre del archivo, extensión, fecha, hora, programa, documento";
    for (const [pattern, want] of [
      ["{date}-{nombre}", `«{nombre}» no es ningún dato conocido. El nombre puede llevar: ${words}.`],
      ["{Name}", `«{Name}» no es ningún dato conocido. El nombre puede llevar: ${words}.`],
      ["{date-{name}", `Hay una llave sin pareja en «{date-{name}». El nombre puede llevar: ${words}.`],
      ["factura}", `Hay una llave sin pareja en «}». El nombre puede llevar: ${words}.`]]) {
      await page.fill("#of-pattern", pattern);
      await page.click("#save-output");
      await page.waitForFunction(() => document.querySelector("#of-pattern-hint").classList.contains("bad-text"));
      assert.equal(await page.innerText("#of-pattern-hint"), want, pattern);
    }
    assert.deepEqual(si.callsOf("AddOutputFolder"), [], "nothing refused was sent");
    // the words are buttons that put their token in the name
    assert.deepEqual(await page.$$eval("#of-tokens .chip", (b) => b.map((x) => x.innerText)), words.split(", "));
    await page.fill("#of-pattern", "");
    assert.equal(await page.innerText("#of-pattern-hint"), "Pulsa un dato para añadirlo al nombre. La extensión se conserva.");
    await page.click('#of-tokens [data-token="date"]');
    await page.keyboard.type("-");
    await page.click('#of-tokens [data-token="document"]');
    assert.equal(await page.inputValue("#of-pattern"), "{date}-{document}");
    await page.click("#save-output");
    await page.waitForSelector("#drawer-output", { state: "detached" });
    assert.deepEqual(si.callsOf("AddOutputFolder"), [["erp", "/srv/erp", "{date}-{document}", "rename"]]);
  });
});
