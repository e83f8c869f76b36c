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

const ago = (ms) => new Date(Date.now() - ms).toISOString();
const homeBlocks = h.baseSnapshot({ channels, folders, update: { version: "1.5.0", ready: true }, pending_installs: [{ uuid: "i1" }],
  notices: ["El canal Albaranes ya no admite .tif"], printer: { pending: [{ id: 11, name: "Factura.pdf" }] },
  queue: { queued: 3 }, today: { done: 12, received: 2, rejected: 1 },
  edits: [{ id: "e1", title: "Contrato de servicio", file_name: "contrato.docx", version: 4, reason: "firma del cliente", state: "saved", can_save: true }],
  maintenance: {
    held: [{ key: "h1", queue: "HP-2", label: "HP recepción", job_id: 42, document: "Factura 2026-031.pdf", submitted: ago(26 * 3600000), ask: true, state: "" }],
    pending: [{ key: "x1", type: "queue_stopped", queue: "HP recepción", detail: "Get-Printer: PrinterStatus=Stopped", admin: true, state: "" }],
    queues: [{ name: "HP recepción", state: "stopped", problem: "queue_stopped" }, { name: "Brother almacén", state: "ok", host: "10.0.0.8" },
      { name: "Zebra", state: "attention", problem: "job_undelivered" }],
    recent: [{ type: "job_stuck", queue: "Zebra", at: ago(86400000), auto: true }], fixed_this_week: 3, service_here: true } });
const histJobs = [{ UUID: "j1", FileName: "Factura 2026-031.pdf", Source: "folder", ChannelName: "Facturas", Status: "done", ReceivedAt: ago(600000) },
  { UUID: "j2", FileName: "scan_0042.tif", Source: "manual", ChannelName: "", Status: "rejected", ReceivedAt: ago(3600000) }];
const printersSnap = Object.assign({}, full, {
  pending_operations: [{ uuid: "op1", what: "Cambiar «HP recepción» al puerto 10.0.0.7", state: "failed", error: "acceso denegado" }],
  pending_installs: [{ uuid: "pi1", queue: "Kyocera planta 2", host: "10.0.0.12", package: "kx", state: "failed", summary: "Falta el controlador", error: "pnputil: 0x800f0247\nline 2" }],
  printing: { outputs: [], written: [],
    published: [{ name: "HP-Rec", alias: "Recepción", default: true }],
    local: [{ Name: "HP-Rec", Kind: "laser", Default: true, Shared: true, Capabilities: { description: "HP LaserJet 400", model: "M401dn", source: "ppd", duplex: true, color: false } },
      { Name: "Zebra", Kind: "label", Shared: false, Capabilities: { source: "ppd" } }, { Name: "Microsoft Print to PDF", Kind: "pdf", Shared: false, Capabilities: {} }],
    recent: [{ uuid: "r1", name: "albaran-77.pdf", queue: "HP-Rec", copies: 3, status: "done", at: ago(900000) },
      { uuid: "r2", name: "etiquetas.zpl", queue: "Zebra", copies: 1, status: "error", error: "sin papel", at: ago(1800000) }] } });
const office = { site: { name: "Centro" }, printers: [
  { unit: 1, name: "HP Recepción", installed_here: "HP-Rec", installable: true, driver: { kind: "package", name: "HP" } },
  { unit: 2, name: "Kyocera", model: "TASKalfa 2553ci", ip: "10.0.0.7", site: "Centro", installable: true, driver: { kind: "package", name: "Kyocera KX", version: "8_1_1" } },
  { unit: 3, name: "Brother almacén", model: "HL-L5100DN", ip: "10.0.0.8", installable: true, driver: { kind: "driverless", hint: "Se instala sin controlador" } },
  { unit: 4, name: "Canon", ip: "10.0.0.9", installable: true, driver: { kind: "none", reason: "no_ppd" } },
  { unit: 5, name: "Epson", installable: false, reason: "no_address", driver: { kind: "package", name: "Epson" } }] };
const localData = {
  connections: [
    { id: "k1", name: "ERP Contabilidad", kind: "sqlserver", host: "SRV", port: 1433, database: "conta", user: "lector", tables: ["dbo.Facturas"], summary: "SRV:1433 / conta",
      state: "ok", warnings: ["superuser", "writes"] },
    { id: "k2", name: "Stock", kind: "file", database: "C:\\Datos\\stock.xlsx", summary: "C:\\Datos\\stock.xlsx", state: "error", error: "el archivo no existe", warnings: [] },
    { id: "k3", name: "Almacén API", kind: "api", base_url: "http://10.0.0.20:8080", auth: { login_url: "http://10.0.0.20:8081/login", token_path: "data.token" },
      allow: [{ method: "GET", pattern: "/api/stock/*" }, { method: "HEAD", pattern: "/api/ping" }], summary: "http://10.0.0.20:8080", state: "" }],
  queries: [{ uuid: "q1", name: "Facturas del día", connection: "ERP Contabilidad", schedule: "", last_run_at: ago(3600000), last_status: "done", last_rows: 12 },
    { uuid: "q2", name: "Stock", connection: "Stock", schedule: "cada hora", last_run_at: ago(600000), last_status: "unchanged" }],
  recent: [{ uuid: "r1", query: "Alta de pedido", connection: "ERP Contabilidad", write: true, status: "done", rows: 2, at: ago(1200000) },
    { uuid: "r2", query: "Facturas del día", connection: "ERP Contabilidad", status: "error", error: "timeout", at: ago(7200000) }] };
const anChecks = (st, extra) => ["spooler", "queue", "documents", "network", "printer"].map((id, i) =>
  Object.assign({ id, status: st[i], code: "", params: {}, problems: [] }, (extra || {})[id]));
const anDone = { state: "done", target: "HP-2", at: ago(60000), service: true, checks: anChecks(["ok", "warn", "warn", "ok", "warn"], {
  spooler: { code: "spooler_ok" }, network: { code: "network_ok", params: { host: "10.0.0.5" } },
  queue: { problems: [{ key: "p1", code: "queue_stopped", params: { queue: "HP recepción", reason: "error del controlador" }, kind: "fix", state: "failed", error: "acceso denegado" }] },
  documents: { problems: [{ key: "p2", code: "job_waiting", params: { doc: "Factura.pdf", queue: "HP recepción", minutes: 130 }, kind: "info", state: "" }] },
  printer: { problems: [{ key: "p3", code: "jam", params: { where: "bandeja 2" }, kind: "person", state: "" },
    { key: "p4", code: "toner_low", params: { colour: "black" }, kind: "technician", state: "" }] } }) };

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
  { name: "folder-settle", snap: full, act: async (p) => { await p.click('[data-screen="folders"]'); await p.click("#folder-table button >> nth=1");
      await p.fill("#ff-settle", "2"); await p.click("#save-folder"); } },
  { name: "page-alert", snap: full, act: (p) => p.evaluate(() => { Alpine.$data(document.body).pageError = "No se pudo abrir la carpeta de registros: acceso denegado."; }) },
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
  { name: "home-blocks", snap: homeBlocks, svc: service, full: true, answers: { History: histJobs }, act: async () => {} },
  { name: "printers", snap: printersSnap, answers: { OfficePrinters: office, InstallOnThisComputer: { via: "service", install: { uuid: "o3", status: "pending" } } },
    full: true, act: async (p) => { await p.click('[data-screen="printers"]'); await p.waitForSelector("#office-table");
      await p.click('#office-table tr[data-unit="3"] [data-act=install]'); await p.evaluate(() => { document.querySelector("main").scrollTop = 0; }); } },
  { name: "localdata", snap: Object.assign({}, full, { local_data: localData }), answers: { TestDataConnection: () => { throw new Error("el servidor no contesta"); } },
    act: async (p) => { await p.click('[data-screen="localdata"]'); await p.click('#conn-table tr[data-id="k2"] [data-act=test]'); } },
  { name: "conn-drawer", snap: Object.assign({}, full, { local_data: localData }), act: async (p) => { await p.click('[data-screen="localdata"]'); await p.click("#add-conn"); } },
  { name: "conn-drawer-api", snap: Object.assign({}, full, { local_data: localData }),
    act: async (p) => { await p.click('[data-screen="localdata"]'); await p.click('#conn-table tr[data-id="k3"] [data-act=edit]'); } },
  { name: "analyze-idle", snap: full, answers: { AnalysisTargets: [{ name: "HP-2", label: "HP recepción" }, { name: "ZB", label: "Zebra etiquetas" }] },
    act: (p) => p.click("#home-analyze") },
  { name: "analyze-running", snap: Object.assign({}, full, { analysis: { state: "running", target: "", checks: anChecks(["ok", "ok", "running", "pending", "pending"],
    { spooler: { code: "spooler_ok" }, queue: { code: "queue_ok", params: { count: 3 } } }) } }),
    act: (p) => p.evaluate(() => Alpine.$data(document.body).go("analyze")) },
  { name: "analyze-done", snap: Object.assign({}, full, { analysis: anDone }), full: true,
    answers: { AnalysisTargets: [{ name: "HP-2", label: "HP recepción" }] },
    act: (p) => p.evaluate(() => Alpine.$data(document.body).openAnalyze("HP-2", false)) },
  // the states where something went wrong, as the person meets them
  { name: "home-offline", snap: Object.assign({}, full, { connection: "offline", realtime: "disconnected", update: null,
      // as the bridge sends it: the person's sentence, the technical text behind "Detalles"
      last_error: "No se puede llegar al Tarnel. Comprueba que este equipo tiene internet; Tarnel Local lo vuelve a intentar solo.",
      last_error_detail: 'Post "https://tarnel.example/api/v1/heartbeat": Failed to connect to tarnel.example port 443 after 2 ms: Couldn\'t connect to server' }),
    act: async () => {} },
  { name: "send-retrying", snap: full, answers: { SendFile: () => new Promise(() => {}) },
    act: async (p, si) => { si.emit("send-file", "C:\\Users\\ana\\Documents\\Proveedores\\Factura proveedor Suministros Industriales del Norte 2026-000123.pdf");
      await p.waitForSelector("#drawer-send"); await p.selectOption("#sf-channel", "c1"); await p.click("#send-send");
      si.emit("agent:upload", { path: "C:\\Users\\ana\\Documents\\Proveedores\\Factura proveedor Suministros Industriales del Norte 2026-000123.pdf",
        outcome: "retry", attempt: 2, next_at: new Date(Date.now() + 30000).toISOString(), error: "503 Service Unavailable" });
      // the drawer tells how long it has waited once a send outlasts a few seconds
      await p.waitForTimeout(6500); } },
  { name: "analyze-unreadable", snap: Object.assign({}, full, { analysis: { state: "done", target: "", at: ago(60000), service: false,
      checks: anChecks(["ok", "info", "info", "info", "info"], { spooler: { code: "spooler_ok" }, queue: { code: "queues_unread" },
        documents: { code: "queues_unread" }, network: { code: "network_no_address" }, printer: { code: "printer_no_status" } }) } }),
    full: true, act: (p) => p.evaluate(() => Alpine.$data(document.body).go("analyze")) },
  { name: "update-failed", snap: Object.assign({}, full, { update: { available: true, version: "1.5.0", ready: false,
      error: "La versión nueva no ha pasado la comprobación de su firma, así que no se instala. Este equipo sigue con la versión actual; si se repite, avisa a quien os da soporte.",
      error_detail: "signature: the release's signature does not verify against the pinned key" } }), act: async () => {} },
  { name: "connection-revoked", snap: Object.assign({}, full, { connection: "disconnected", realtime: "disconnected",
      last_error: "Este equipo ya no está conectado al Tarnel. Vuelve a conectarlo en «Conexión» con un código nuevo.",
      last_error_detail: "401 Unauthorized: token revoked" }), act: (p) => p.click('[data-screen="connection"]') },
];

(async () => {
  const why = h.missingPeer();
  if (why) throw new Error(why);
  fs.mkdirSync(out, { recursive: true });
  const browser = await new h.Browser().launch();
  for (const lang of ["es", "en"]) {
    for (const vp of [{ width: 1000, height: 660 }, { width: 820, height: 560 }]) {
      for (const s of shots.filter((x) => !process.env.SHOTS || process.env.SHOTS.split(",").includes(x.name))) {
        const si = new h.StandIn({ snapshot: JSON.parse(JSON.stringify(s.snap)), service: s.svc, answers: Object.assign({ Language: lang }, s.answers || {}) });
        const origin = await si.start();
        const page = await browser.open(origin, "/", vp);
        await page.waitForTimeout(150);
        await s.act(page, si);
        await page.waitForTimeout(200);
        await page.screenshot({ path: path.join(out, `${s.name}-${lang}-${vp.width}.png`) });
        // a long screen scrolls inside main: one more shot per screenful
        for (let part = 2; s.full && part <= 6; part++) {
          const moved = await page.evaluate(() => {
            const m = document.querySelector("main");
            const before = m.scrollTop;
            m.scrollTop += m.clientHeight - 40;
            return m.scrollTop !== before;
          });
          if (!moved) break;
          await page.screenshot({ path: path.join(out, `${s.name}-${lang}-${vp.width}-${part}.png`) });
        }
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
