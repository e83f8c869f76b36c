// Screenshots of the page's screens in both languages at the window's size
// and at its minimum, for looking at: node tests/page/shots.js [folder]
"use strict";
const path = require("path");
const fs = require("fs");
const h = require("./harness.js");

const out = path.resolve(process.argv[2] || path.join(h.repo, "build/page-shots"));
const channels = [
  { uuid: "c1", name: "Facturas", accepts: { ext: ["pdf", "tif"] }, ask: [
    { key: "client", label: "Cliente", type: "select", required: true, default: "", options: [{ value: "n", label: "Norte" }] },
    { key: "note", label: "Nota", type: "text", required: false, default: "sin nota" }] },
  { uuid: "c2", name: "Albaranes", accepts: { ext: [] }, ask: [] }];
const folders = [
  { uuid: "f1", name: "Escáner de recepción", path: "C:\\Escaneos\\Recepción", channel: "c1", channel_name: "Facturas", after_send: "move",
    keep_days: 30, settle_seconds: 30, recursive: true, is_active: true, state: "active", state_error: "", blocked_reason: "" },
  { uuid: "f2", name: "Albaranes", path: "\\\\servidor\\compartida\\albaranes", channel: "c2", channel_name: "Albaranes", after_send: "delete",
    keep_days: 30, settle_seconds: 60, recursive: false, is_active: false, state: "paused", state_error: "", blocked_reason: "" },
  { uuid: "f3", name: "Móvil", path: "D:\\Móvil", channel: "c1", channel_name: "Facturas", after_send: "move",
    keep_days: 7, settle_seconds: 30, recursive: false, is_active: true, state: "error", state_error: "La carpeta no existe", blocked_reason: "" }];
const printer = {
  enabled: true, error: "", default_channel: "c1", always_ask: true, forward: "HP Oficina", physical: ["HP Oficina", "Brother"],
  queues: [
    { Slug: "general", Label: "MORVIK Tarnel", Channel: "", Dedicated: false, uri: "ipp://127.0.0.1:8631/printers/general", registered: true, error: "" },
    { Slug: "albaranes", Label: "MORVIK Tarnel · Albaranes", Channel: "c2", Dedicated: true, uri: "ipp://127.0.0.1:8631/printers/albaranes", registered: false, error: "lpadmin: la impresora no se pudo crear" }],
  pending: [{ id: 11, name: "Factura 2026-031.pdf", bytes: 184320, at: new Date(Date.now() - 300000).toISOString() },
    { id: 12, name: "Presupuesto.pdf", bytes: 1572864, at: new Date(Date.now() - 7200000).toISOString() }],
};
const full = h.baseSnapshot({ channels, folders, printer, update: { version: "1.5.0", ready: true },
  accounts: [{ id: "a1", tenant_name: "Clínica Norte", user_email: "ana@norte.example", active: true },
    { id: "a2", tenant_name: "Almacén Sur", user_email: "ana@sur.example", active: false }] });
const service = { supported: true, installed: true, running: true, dir: "C:\\ProgramData\\MORVIK\\Tarnel Local", stale: false,
  status: { paired: true, workspace: "Almacén Sur", device_name: "Servidor almacén", last_contact: new Date(Date.now() - 120000).toISOString() } };

const shots = [
  { name: "home", snap: full, act: async () => {} },
  { name: "connection", snap: full, svc: service, act: (p) => p.click('[data-screen="connection"]') },
  { name: "connection-unpaired", snap: h.baseSnapshot({ connection: "not_paired", account: null, accounts: [], tarnel_editable: true }),
    svc: { supported: true, installed: false, running: false }, act: async (p) => { await p.type("#code", "abcd-12"); } },
  { name: "connection-offer", snap: full, answers: { Connect: { service_code: true, service_tenant: "Almacén Sur" } },
    act: async (p) => { await p.click('[data-screen="connection"]'); await p.type("#code", "SVC1-2345"); await p.click("#connect"); await p.waitForSelector("#svc-offer"); } },
  { name: "settings", snap: full, answers: { Diagnostics: "Tarnel Local 1.4.0\nconexión: online\ncarpetas: 3" },
    act: async (p) => { await p.click('[data-screen="settings"]'); await p.click("#show-diag"); await p.waitForSelector("#diag:visible"); } },
  { name: "folders", snap: full, act: (p) => p.click('[data-screen="folders"]') },
  { name: "folder-drawer", snap: full, act: async (p) => { await p.click('[data-screen="folders"]'); await p.click("#add-folder"); } },
  { name: "folder-edit", snap: full, act: async (p) => { await p.click('[data-screen="folders"]'); await p.click("#folder-table button >> nth=1"); } },
  { name: "send-drawer", snap: full, answers: { SendFile: { job: { status: "done", message: "Entregado en Facturas", error: "" } } },
    act: async (p, si) => { si.emit("send-files", ["C:\\Users\\ana\\Documents\\Factura 1.pdf", "C:\\b.pdf", "C:\\c.pdf"]); await p.waitForSelector("#drawer-send");
      await p.selectOption("#sf-channel", "c1"); await p.click("#send-send"); await p.waitForSelector("#send-result"); } },
  { name: "vprinter", snap: full, act: (p) => p.click('[data-screen="vprinter"]') },
  { name: "print-drawer", snap: full, act: async (p) => { await p.click("#choose-print"); } },
  { name: "history", snap: full, answers: {
      History: [
        { UUID: "j1", FileName: "Factura 2026-031.pdf", Source: "folder", ChannelName: "Facturas", Status: "done", Message: "Entregado en Facturas",
          Error: "", ReceivedAt: new Date(Date.now() - 600000).toISOString(), Steps: [{ step: "recibido", outcome: "ok", detail: "" }] },
        { UUID: "j2", FileName: "scan_0042.tif", Source: "manual", ChannelName: "", Status: "rejected", Message: "El canal no admite .tif",
          Error: "", ReceivedAt: new Date(Date.now() - 3600000).toISOString(), Steps: [] }],
      Events: [{ id: 1, kind: "print", at: new Date(Date.now() - 1200000).toISOString(), title: "Albarán 77", target: "HP Oficina", state: "done", error: "", detail: { copies: 2 } },
        { id: 2, kind: "data_run", at: new Date(Date.now() - 7200000).toISOString(), title: "Stock diario", target: "ERP", state: "error", error: "el servidor no contesta", detail: {} }],
      Pending: [{ Path: "C:\\Escaneos\\Recepción\\nuevo.pdf", State: "settling", LastError: "", Size: 482133 }] },
    act: (p) => p.click('[data-screen="history"]') },
  { name: "outputs", snap: Object.assign({}, full, { printing: { published: [], local: [], recent: [],
      outputs: [{ uuid: "o1", name: "Salida ERP", path: "D:\\ERP\\entrada", pattern: "{date}-{name}", on_exists: "rename", is_active: true },
        { uuid: "o2", name: "Etiquetas", path: "\\\\almacen\\etiquetas", pattern: "{name}", on_exists: "overwrite", is_active: false }],
      written: [{ uuid: "w1", name: "2026-03-05-F-031.pdf", folder: "Salida ERP", status: "written", error: "", at: new Date().toISOString() },
        { uuid: "w2", name: "E-77.zpl", folder: "Etiquetas", status: "error", error: "acceso denegado", at: new Date().toISOString() }] } }),
    act: (p) => p.click('[data-screen="outputs"]') },
  { name: "output-drawer", snap: full, act: async (p) => { await p.click('[data-screen="outputs"]'); await p.click("#add-output"); } },
  { name: "service-only", snap: h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] }), svc: service, act: async () => {} },
  { name: "needs-user", snap: h.baseSnapshot({ connection: "not_paired", account: null, accounts: [] }), svc: service, act: (p) => p.click('[data-screen="folders"]') },
];

(async () => {
  const why = h.missingPeer();
  if (why) throw new Error(why);
  fs.mkdirSync(out, { recursive: true });
  const browser = await new h.Browser().launch();
  for (const lang of ["es", "en"]) {
    for (const vp of [{ width: 1000, height: 660 }, { width: 820, height: 560 }]) {
      for (const s of shots) {
        const si = new h.StandIn({ snapshot: JSON.parse(JSON.stringify(s.snap)), service: s.svc, answers: Object.assign({ Language: lang }, s.answers || {}) });
        const origin = await si.start();
        const page = await browser.open(origin, "/", vp);
        await page.waitForTimeout(150);
        await s.act(page, si);
        await page.waitForTimeout(200);
        await page.screenshot({ path: path.join(out, `${s.name}-${lang}-${vp.width}.png`) });
        const off = h.Browser.offOrigin(page, origin);
        if (off.length) throw new Error("requests left the bridge: " + off.join(", "));
        await page.close();
        await si.stop();
      }
    }
  }
  await browser.close();
  console.log("screenshots in " + out);
})().catch((e) => { console.error(e); process.exit(1); });
