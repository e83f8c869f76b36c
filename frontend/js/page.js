// The page: one object behind the markup, started by Alpine.

import { call, errText, errDetail, fail } from "./bridge.js";
import { fmtBytes, localeOf, fmtDate, ago } from "./format.js";
import { lookup, fill } from "./texts.js";

// The Tarnel shows pairing codes as four characters, a hyphen and four more;
// people often type them without the hyphen, with blanks, or in lower case.
// Anything that is not eight letters and digits is left for the Tarnel to
// refuse with its own message.
function pairingCode(typed) {
  const v = String(typed || "").trim().toUpperCase();
  const bare = v.replace(/[\s-]/g, "");
  return /^[A-Z0-9]{8}$/.test(bare) ? bare.slice(0, 4) + "-" + bare.slice(4) : v;
}

function emptySnapshot() {
  return {
    version: "", connection: "not_paired", realtime: "disconnected", last_error: "",
    notices: [], accounts: [], channels: [], folders: [], account: null,
    paused_tarnel: false, paused_local: false, queue: {}, today: {}, update: null,
    pending_installs: [], pending_operations: [],
    printing: { published: [], local: [], outputs: [], recent: [], written: [] },
    local_data: { connections: [], queries: [], recent: [] },
  };
}

const DRAWER_PARAMS = { new: "openNew", send: "openSend", output: "openNewOutput", conn: "openNewConn" };

document.addEventListener("alpine:init", () => {
  Alpine.data("page", () => ({
    screen: "home",
    lang: "es",
    loaded: false,
    drawer: null,
    s: emptySnapshot(),
    feed: [], feedCut: false, pending: [], histKind: "", histSearch: "",
    form: { tarnel: "", code: "", name: "" },
    connecting: false, connectError: "", connectOk: "",
    svcState: { supported: false, installed: false, running: false, dir: "", status: null, stale: false },
    svcBusy: false, svcError: "", svcOffer: null, svcOfferError: "",
    ff: {}, editing: null, folderError: "", settleError: "", pageError: "", pageErrorDetail: "", done: {}, sendElapsed: 0, sendRetry: null,
    sf: { path: "", channel: "" }, sending: false, sendError: "", sendResult: null, sendQueue: [],
    pf: {}, printError: "",
    of: { path: "", name: "", pattern: "{name}", on_exists: "rename", is_active: true }, editingOutput: null, outputError: "", patternError: "",
    patternTokens: ["name", "ext", "date", "time", "process", "document"],
    editError: "", saving: false, finishing: "",
    fixesInFlight: {}, fixDetail: "", cf: { allow: [] }, editingConn: null, connError: "", ldError: "", ldErrorDetail: "", testing: "",
    office: null, officeBusy: false, officeError: "", inst: {}, pendingBusy: {}, opBusy: {}, checkingQueues: false, anTarget: "", anTargets: [],
    diag: "", checking: false, checkMsg: "",
    userScreens: ["folders", "vprinter", "printers", "outputs", "localdata", "history"],
    screenTitles: { analyze: "an.title", printers: "nav.printers", localdata: "ld.title" },
    navScreens: ["home", "connection", "folders", "vprinter", "printers", "outputs", "localdata", "history", "settings"],

    // ---- texts and formats ----
    t(key) { return lookup(this.lang, key); },
    tf(key, vals) { return fill(this.t(key), vals); },
    fmtBytes(n) { return fmtBytes(n); },
    fmtDate(v) { return fmtDate(v, this.lang); },
    ago(v) { return ago(v, this.lang); },
    call(method, ...args) { return call(method, ...args); },
    fail(e) { fail(e); },

    // ---- start ----
    async init() {
      try {
        const l = await call("Language");
        if (l === "es" || l === "en") this.setPageLang(l);
      } catch (e) { /* Spanish stays */ }
      await this.refresh();
      this.loadFeed();
      this.subscribe();
      try {
        const link = await call("DeepLink");
        if (link && link.Code) this.onDeepLink(link);
      } catch (e) { /* nothing kept */ }
      try {
        const files = await call("PendingFiles");
        if (files && files.length) this.offerFiles(files);
      } catch (e) { /* nothing offered */ }
      await this.loadService();
      setInterval(() => this.loadService(), 30000);
      if (this.s.connection === "not_paired" && !this.serviceOnly()) this.screen = "connection";
      const q = new URLSearchParams(location.search);
      const screen = q.get("screen");
      if (screen) this.go(screen);
      const open = DRAWER_PARAMS[q.get("drawer") || ""];
      if (open) this[open]();
    },

    subscribe() {
      const on = (name, fn) => window.bridge.on(name, (ev) => fn(ev && ev.data !== undefined ? ev.data : ev));
      on("state", (snap) => this.apply(snap));
      on("deeplink", (link) => this.onDeepLink(link || {}));
      on("send-file", (path) => {
        this.sf = { path: path || "", channel: this.sf.channel };
        this.sendResult = null; this.sendError = "";
        this.drawer = "send";
      });
      on("send-files", (paths) => this.offerFiles(paths || []));
      on("send-retry", (r) => { if (this.sending && r && r.attempt) this.sendRetry = r; });
      on("open-analyze", () => this.openAnalyze("", false));
      on("edit-error", (text) => { this.editError = String(text || ""); this.screen = "home"; });
      on("agent:edit", () => { this.refresh(); this.loadFeed(); });
      for (const k of ["agent:upload", "agent:intake", "agent:printed"]) on(k, () => this.loadFeed());
      on("agent:print-job", async () => { await this.refresh(); this.drawer = "print"; });
      for (const k of ["agent:tarnel-print", "agent:tarnel-output", "agent:data-run"]) {
        on(k, () => { this.refresh(); this.loadFeed(); });
      }
    },

    apply(snap) {
      if (!snap || typeof snap !== "object" || Object.keys(snap).length === 0) return;
      const s = Object.assign({}, snap);
      for (const k of ["accounts", "channels", "folders", "pending_installs", "pending_operations", "notices"]) {
        if (!Array.isArray(s[k])) s[k] = [];
      }
      for (const k of ["queue", "today"]) if (!s[k] || typeof s[k] !== "object") s[k] = {};
      s.printing = Object.assign({}, s.printing);
      for (const k of ["published", "local", "outputs", "recent", "written"]) if (!Array.isArray(s.printing[k])) s.printing[k] = [];
      s.local_data = Object.assign({}, s.local_data);
      for (const k of ["connections", "queries", "recent"]) if (!Array.isArray(s.local_data[k])) s.local_data[k] = [];
      if (s.printer) {
        for (const k of ["pending", "queues", "physical"]) if (!Array.isArray(s.printer[k])) s.printer[k] = [];
        const pf = Object.assign({}, this.pf);
        for (const job of s.printer.pending) {
          if (pf[job.id]) continue;
          let channel = s.printer.default_channel || "";
          if (!channel && s.channels.length === 1) channel = s.channels[0].uuid;
          pf[job.id] = { channel, fields: {} };
        }
        this.pf = pf;
      }
      // "Lo último" moves with the day's counters: a count that changed
      // means a row the feed has not read yet.
      const countsMoved = this.loaded && JSON.stringify(this.s.today || {}) !== JSON.stringify(s.today);
      this.s = s;
      this.loaded = true;
      if (countsMoved) this.loadFeed();
    },

    async refresh() {
      try {
        this.apply(await call("Snapshot"));
      } catch (e) {
        console.error("snapshot:", errText(e));
      }
      // A failed first read leaves the empty state, which is then the truth.
      this.loaded = true;
    },

    // ---- history ----
    histKinds: [
      { value: "", key: "history.all" }, { value: "intake", key: "feed.intake" }, { value: "print", key: "feed.print" },
      { value: "output", key: "feed.output" }, { value: "data", key: "feed.data" }, { value: "edit", key: "feed.edit" }],
    searchTimer: null,
    feedSeq: 0,
    typeSearch(text) {
      this.histSearch = text;
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.loadFeed(), 300);
    },
    // A path that may wrap after its separators (a zero-width space after each)
    // rather than inside a folder's name.
    breakable(p) { return String(p || "").replace(/([\\/])(?=.)/g, "$1\u200b"); },
    dirName(p) {
      const text = String(p || "");
      const cut = Math.max(text.lastIndexOf("\\"), text.lastIndexOf("/"));
      return cut > 0 ? text.slice(0, cut + 1) : "";
    },
    baseName(p) {
      const parts = String(p || "").split(/[\\/]/);
      return parts[parts.length - 1];
    },
    stepText(st) {
      let text = st.step || "";
      if (st.outcome && st.outcome !== "ok") text += " (" + st.outcome + ")";
      if (st.detail) text += " — " + st.detail;
      return text;
    },
    feedClass(state) {
      if (["done", "written", "uploaded"].includes(state)) return "ok";
      if (state === "error") return "bad";
      if (["skipped", "unchanged", "rejected"].includes(state)) return "warn";
      return "copper";
    },
    jobRow(j) {
      return {
        key: "j" + j.UUID, kind: "intake", kindText: this.t("kind.intake"), at: j.ReceivedAt, title: j.FileName,
        sub: j.Source ? this.t("source." + j.Source) : "", target: j.ChannelName || "—", state: j.Status,
        stateText: this.t("status." + j.Status), cls: this.jobClass(j.Status), note: j.Message || j.Error || "", steps: j.Steps || [],
      };
    },
    eventRow(e) {
      const d = e.detail || {};
      const target = e.target || "—";
      const title = e.title || "—";
      let note = e.error || "";
      if (!note) {
        if (e.kind === "print" && Number(d.copies) > 1) note = this.tf("feed.copies", { d: d.copies });
        else if (e.kind === "output" && d.path) note = String(d.path);
        else if ((e.kind === "data_run" || e.kind === "data_write") && d.rows !== undefined && d.rows !== null)
          note = d.rows + " " + this.t(e.kind === "data_write" ? "ld.affected" : "ld.rows");
        else if (e.kind === "edit" && d.version !== undefined && d.version !== null && d.version !== "") note = "v" + d.version;
      }
      let sub = "";
      if (e.kind === "print" && d.queue && d.queue !== e.target) sub = String(d.queue);
      if (e.kind === "edit" && d.file_name && d.file_name !== e.title) sub = String(d.file_name);
      return { key: "e" + e.id, kind: e.kind, kindText: this.t("kind." + e.kind), at: e.at, title, sub, target,
        state: e.state, stateText: this.t("st." + e.state), cls: this.feedClass(e.state), note, steps: [] };
    },
    async loadFeed() {
      const seq = ++this.feedSeq;
      const kind = this.histKind;
      const wantJobs = kind === "" || kind === "intake";
      const wantEvents = kind !== "intake";
      const kinds = { "": [], print: ["print"], output: ["output"], data: ["data_run", "data_write"], edit: ["edit"] }[kind] || [];
      const search = this.histSearch;
      try {
        const [jobs, events, pending] = await Promise.all([
          wantJobs ? call("History", 200, search) : Promise.resolve([]),
          wantEvents ? call("Events", kinds, search, 200) : Promise.resolve([]),
          call("Pending"),
        ]);
        if (seq !== this.feedSeq) return;
        this.pending = pending || [];
        let rows = (jobs || []).map((j) => this.jobRow(j)).concat((events || []).map((e) => this.eventRow(e)));
        const needle = search.trim().toLowerCase();
        if (needle) {
          rows = rows.filter((r) => [r.title, r.sub, r.target, r.note, r.kindText].join(" ").toLowerCase().includes(needle));
        }
        rows.sort((a, b) => (Date.parse(b.at) || 0) - (Date.parse(a.at) || 0));
        // A source that gave its whole limit may hold older rows than shown.
        this.feedCut = (jobs || []).length >= 200 || (events || []).length >= 200 || rows.length > 200;
        this.feed = rows.slice(0, 200);
      } catch (e) {
        console.error("history:", errText(e));
      }
    },

    // ---- analysis ----
    an() {
      const a = (this.s.analysis && typeof this.s.analysis === "object") ? this.s.analysis : {};
      return { state: a.state || "idle", target: a.target || "", checks: Array.isArray(a.checks) ? a.checks : [],
        at: a.at || "", help_at: a.help_at || "", service: a.service === undefined ? true : !!a.service };
    },
    async openAnalyze(queue, start) {
      this.screen = "analyze";
      this.anTarget = queue || "";
      try {
        const list = await call("AnalysisTargets");
        this.anTargets = Array.isArray(list) ? list : [];
      } catch (e) {
        console.error("analysis targets:", errText(e));
      }
      if (start) return this.startAnalysis();
      const a = this.an();
      if (a.state === "done" && a.target !== this.anTarget) await this.resetAnalysis();
    },
    async startAnalysis(target) {
      if (target !== undefined) this.anTarget = target;
      try {
        await call("StartAnalysis", this.anTarget);
      } catch (e) {
        console.error("analysis:", errText(e));
      }
      await this.refresh();
    },
    async resetAnalysis() {
      await call("ResetAnalysis").catch(() => {});
      await this.refresh();
    },

    // ---- printers ----
    capsOf(lq) { return (lq && lq.Capabilities && typeof lq.Capabilities === "object") ? lq.Capabilities : {}; },
    capsLabel(c) {
      const parts = [];
      if (c.color) parts.push(this.t("printers.cap_color"));
      if (c.duplex) parts.push(this.t("printers.cap_duplex"));
      if (c.a3) parts.push("A3");
      if (c.pin) parts.push("PIN");
      return parts.length ? parts.join(" · ") : this.t("printers.caps_none");
    },
    publishedOf(name) { return (this.s.printing.published || []).find((p) => p.name === name) || null; },
    officeOf(name) {
      const p = this.office && (this.office.printers || []).find((o) => o.installed_here && o.installed_here === name);
      return p ? p.name : "";
    },
    officeToInstall() {
      // With no printer found on this computer, none of the office's is here,
      // whatever an older list says.
      const none = ((this.s.printing && this.s.printing.local) || []).length === 0;
      return ((this.office && this.office.printers) || []).filter((p) => none || !p.installed_here);
    },
    instOf(unit) { return this.inst[unit] || {}; },
    setInst(unit, v) { this.inst = Object.assign({}, this.inst, { [unit]: v }); },
    // An action's outcome beside its button: its words when it worked, the
    // page's alert when it failed.
    async act(name, method, ...args) {
      this.done = Object.assign({}, this.done, { [name]: "" });
      try {
        await call(method, ...args);
        this.done = Object.assign({}, this.done, { [name]: this.t("done." + name) });
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    },
    async redetect() {
      if (!(await this.act("redetect", "RefreshPrinters"))) return;
      await this.refresh();
      this.done = Object.assign({}, this.done, { redetect: this.tf("done.redetect", { d: this.s.printing.local.length }) });
    },
    async repairPrinter() {
      if (!(await this.act("repair", "RepairPrinter"))) return;
      await this.refresh();
      // The repair's own failure is the printer's error, shown above the list.
      const p = this.vp();
      const bad = p.error || (p.queues || []).some((q) => !q.registered);
      this.done = Object.assign({}, this.done, { repair: bad ? "" : this.t("done.repair") });
      if (bad && !p.error) fail(this.t("done.repair_failed"));
    },
    async setShared(name, on) {
      try {
        await call("SetPrinterShared", name, on);
        await this.refresh();
      } catch (e) {
        console.error("share printer:", errText(e));
      }
    },
    async runQueued(method, busyField, uuid) {
      this[busyField] = Object.assign({}, this[busyField], { [uuid]: true });
      try {
        await call(method, uuid);
        call("RefreshPrinters").catch(() => {}).finally(() => this.refresh());
      } catch (e) {
        console.error(method + ":", errText(e));
      }
      const rest = Object.assign({}, this[busyField]);
      delete rest[uuid];
      this[busyField] = rest;
      await this.refresh();
    },
    runOp(uuid) { return this.runQueued("RunPendingOperation", "opBusy", uuid); },
    runPending(uuid) { return this.runQueued("RunPendingInstall", "pendingBusy", uuid); },
    async loadOffice() {
      if (!this.s.account) return;
      this.officeBusy = true; this.officeError = "";
      try {
        const r = (await call("OfficePrinters")) || {};
        this.office = Object.assign({}, r, { printers: Array.isArray(r.printers) ? r.printers : [] });
      } catch (e) {
        this.officeError = errText(e);
      }
      this.officeBusy = false;
    },
    canInstall(p) { return !!p.installable && !!p.driver && p.driver.kind !== "none"; },
    driverLabel(d) {
      if (!d) return "—";
      if (d.kind === "package") {
        const name = d.name || "";
        const given = String(d.version || "");
        const shown = /^\d+(_\d+)+$/.test(given) ? given.replace(/_/g, ".") : given;
        if (!given || name.includes(given) || name.includes(shown)) return name;
        return name + " " + shown;
      }
      if (d.kind === "driverless") return this.t("office.driverless");
      if (d.reason === "no_driver_here") return this.t("office.no_driver_here");
      if (d.reason === "needs_driver") return this.t("office.needs_driver");
      return this.t("office.no_ppd");
    },
    whyNot(p) {
      const d = p.driver || {};
      if (p.reason === "no_driver_here") return this.t("office.reason_no_driver_here");
      if (p.reason === "needs_driver" || d.reason === "needs_driver") return this.t("office.reason_needs_driver");
      if (p.reason === "no_ppd" || d.kind === "none") return this.t("office.no_ppd");
      return this.t("office.reason_" + (p.reason || "platform"));
    },
    async installOffice(p) {
      const unit = p.unit;
      this.setInst(unit, { state: "working", msg: this.t("office.asking") });
      let r;
      try {
        r = (await call("InstallOnThisComputer", unit, "")) || {};
      } catch (e) {
        this.setInst(unit, { state: "failed", msg: errText(e) });
        return;
      }
      const order = r.install || {};
      if (r.via === "service") {
        this.setInst(unit, { state: "working", msg: this.t("office.via_service") });
        this.followInstall(unit, order.uuid);
        return;
      }
      await this.finishInst(unit, order);
    },
    async finishInst(unit, order) {
      order = order || {};
      if (order.status === "done") {
        this.setInst(unit, { state: "done", msg: this.t("office.done") });
        await call("RefreshPrinters").catch(() => {});
        await this.refresh();
        await this.loadOffice();
      } else if (order.status === "failed") {
        const detail = order.summary && order.error && order.summary !== order.error ? order.error : "";
        this.setInst(unit, { state: "failed", msg: order.summary || order.error || this.t("office.failed"), detail });
      } else {
        this.setInst(unit, { state: "working", msg: this.t("office.via_service") });
      }
    },
    followInstall(unit, uuid) {
      const began = Date.now();
      const read = async () => {
        let order = null;
        try {
          order = await call("InstallStatus", uuid);
        } catch (e) {
          console.error("install status:", errText(e));
        }
        if (order && (order.status === "done" || order.status === "failed")) return this.finishInst(unit, order);
        if (Date.now() - began < 5 * 60 * 1000) setTimeout(read, 3000);
        else this.setInst(unit, { state: "failed", msg: this.t("office.timeout") });
      };
      setTimeout(read, 2000);
    },

    // ---- local data ----
    isDbKind(k) { return ["sqlserver", "postgres", "mysql"].includes(k); },
    openNewConn() {
      this.editingConn = null; this.connError = "";
      this.cf = { id: "", name: "", kind: "sqlserver", host: "", port: null, database: "", user: "", password: "", options: "", tables: "",
        base_url: "", login_url: "", token_path: "token", allow: [{ method: "GET", pattern: "/api/*" }] };
      this.drawer = "conn";
    },
    openEditConn(c) {
      this.editingConn = c; this.connError = "";
      const auth = c.auth || {};
      const allow = (Array.isArray(c.allow) ? c.allow : []).map((a) => ({ method: (a && a.method) || "GET", pattern: (a && a.pattern) || "" }));
      this.cf = { id: c.id, name: c.name || "", kind: c.kind || "sqlserver", host: c.host || "", port: c.port || null, database: c.database || "",
        user: c.user || "", password: "", options: c.options || "", tables: (Array.isArray(c.tables) ? c.tables : []).join(", "),
        base_url: c.base_url || "", login_url: auth.login_url || "", token_path: auth.token_path || "token",
        allow: allow.length ? allow : [{ method: "GET", pattern: "/api/*" }] };
      this.drawer = "conn";
    },
    async pickConnFile() {
      try {
        const p = await call("PickFile");
        if (!p) return;
        this.cf.database = p;
        if (!this.cf.name) this.cf.name = this.baseName(p).replace(/\.[^.]*$/, "");
      } catch (e) {
        this.connError = errText(e);
      }
    },
    allowLines() {
      return this.cf.allow.filter((a) => String(a.pattern || "").trim() !== "").map((a) => (a.method || "GET") + " " + String(a.pattern).trim());
    },
    tableList() { return String(this.cf.tables || "").split(",").map((x) => x.trim()).filter(Boolean); },
    async saveConn() {
      this.saving = true; this.connError = "";
      const cf = this.cf;
      try {
        if (cf.kind === "api") {
          await call("SaveApiConnection", cf.id || "", cf.name, cf.base_url, cf.login_url, cf.user, cf.password || "", cf.token_path || "token", this.allowLines());
        } else {
          await call("SaveDataConnection", cf.id || "", cf.name, cf.kind, cf.host, Number(cf.port) || 0, cf.database, cf.user, cf.password || "",
            cf.options, this.tableList());
        }
        this.drawer = null;
        await this.refresh();
        setTimeout(() => this.refresh(), 1500);
      } catch (e) {
        this.connError = errText(e);
      } finally {
        this.saving = false;
      }
    },
    async removeConn() {
      if (!window.confirm(this.t("ld.remove_q"))) return;
      try {
        await call("RemoveDataConnection", this.cf.id);
        this.drawer = null;
        await this.refresh();
      } catch (e) {
        this.connError = errText(e);
      }
    },
    async testConn(id) {
      this.testing = id; this.ldError = ""; this.ldErrorDetail = "";
      let failed = null;
      try {
        await call("TestDataConnection", id);
      } catch (e) {
        failed = e;
      }
      this.testing = "";
      await this.refresh();
      // The connection's row says why once its test is recorded; the banner
      // only for a failure the row does not already say.
      const row = ((this.s.local_data && this.s.local_data.connections) || []).find((c) => c.id === id);
      if (failed && !(row && row.error === errText(failed))) {
        this.ldError = errText(failed);
        this.ldErrorDetail = errDetail(failed);
      }
    },

    // ---- analysis screen ----
    anLead() {
      const a = this.an();
      if (a.state === "running") return this.t("an.lead_running");
      if (a.state === "done") return this.anPending() > 0 ? this.t("an.lead_found") : this.t("an.lead_ok");
      return this.t("an.lead_idle");
    },
    anProgress() {
      const a = this.an();
      const n = a.checks.length;
      if (a.state === "running") {
        const past = a.checks.filter((c) => c.status !== "pending" && c.status !== "running").length;
        return this.tf("an.step", { d: Math.min(past + 1, n), t: n });
      }
      if (!a.target) return this.t("an.all");
      const tg = this.anTargets.find((x) => x.name === a.target);
      return tg ? tg.label : a.target;
    },
    // The checks that could not run (the queue unread, the printer silent),
    // by their names: "all in order" is never said over them.
    anUnchecked() {
      const cannot = ["queues_unread", "network_no_address", "printer_unreachable", "printer_no_status"];
      return this.an().checks.filter((c) => c.status === "info" && cannot.includes(c.code)).map((c) => this.t("an.check." + c.id).toLowerCase());
    },
    anPending() {
      let n = 0;
      for (const c of this.an().checks) for (const p of c.problems || []) if (p.kind !== "info" && p.state !== "done") n++;
      return n;
    },
    anHelpSent() {
      const a = this.an();
      if (!a.help_at || !a.at) return false;
      const helpAt = Date.parse(a.help_at), at = Date.parse(a.at);
      if (isNaN(helpAt) || isNaN(at)) return false;
      return helpAt >= at && helpAt > Date.UTC(2000, 0, 1);
    },
    anAgo(minutes) {
      const m = Math.trunc(Number(minutes) || 0);
      if (m < 90) return this.tf("an.min", { d: m });
      if (m < 2880) return this.tf("an.hours", { d: Math.round(m / 60) });
      return this.tf("an.days", { d: Math.round(m / 1440) });
    },
    anFill(text, params) {
      const p = params && typeof params === "object" ? params : {};
      const has = (k) => p[k] !== undefined && p[k] !== null && String(p[k]) !== "";
      return String(text).replace(/\{(\w+)\}/g, (_, name) => {
        switch (name) {
          case "doc": return has("doc") ? String(p.doc) : this.t("an.doc_unknown");
          case "colour": return has("colour") ? " " + this.t("an.colour." + p.colour) : "";
          case "where": return has("where") ? " (" + p.where + ")" : "";
          case "ago": return this.anAgo(p.minutes);
          case "reason": return has("reason") ? ": " + p.reason : "";
          default: return has(name) ? String(p[name]) : "";
        }
      });
    },
    anCheckText(ck) {
      if (ck.status === "pending") return this.t("an.pending");
      if (ck.status === "running") return this.t("an.running");
      const p = ck.params || {};
      let code = ck.code || "";
      if (!code) return "";
      if (code === "printer_ok" && p.toner !== undefined) code = "printer_ok_toner";
      if (code === "queue_ok" && p.queue !== undefined) code = "queue_ok_one";
      if (code === "network_ok" && p.host !== undefined) code = "network_ok_host";
      return this.anFill(this.t("an.ok." + code), p);
    },
    anIcon(status) {
      const ring = '<circle cx="10" cy="10" r="8" fill="none" stroke="currentColor" stroke-width="2"/>';
      if (status === "running") return '<svg viewBox="0 0 20 20" class="spin"><path d="M10 2a8 8 0 0 1 8 8" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/></svg>';
      if (status === "ok") return '<svg viewBox="0 0 20 20">' + ring + '<path d="M6 10.5l2.6 2.6L14 7.6" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>';
      if (status === "warn") return '<svg viewBox="0 0 20 20">' + ring + '<path d="M10 5.5v5.5" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="10" cy="14.3" r="1.2" fill="currentColor"/></svg>';
      return '<svg viewBox="0 0 20 20">' + ring + "</svg>";
    },
    async resolveProblem(key) {
      try {
        await call("ResolveProblem", key);
      } catch (e) {
        console.error("resolve:", errText(e));
      }
      await this.refresh();
    },
    async askForHelp() {
      try {
        await call("AskForHelp");
      } catch (e) {
        fail(e);
      }
      await this.refresh();
    },

    // ---- home ----
    maint() {
      const m = (this.s.maintenance && typeof this.s.maintenance === "object") ? this.s.maintenance : {};
      const list = (v) => (Array.isArray(v) ? v : []);
      return { pending: list(m.pending), queues: list(m.queues), recent: list(m.recent), held: list(m.held),
        fixed_this_week: Number(m.fixed_this_week) || 0, service_here: !!m.service_here };
    },
    edits() { return Array.isArray(this.s.edits) ? this.s.edits : []; },
    sentToday() { const d = this.s.today || {}; return (Number(d.done) || 0) + (Number(d.received) || 0) + (Number(d.processing) || 0); },
    rejectedToday() { const d = this.s.today || {}; return (Number(d.rejected) || 0) + (Number(d.error) || 0); },
    shortTime(v) {
      if (!v || String(v).startsWith("0001")) return "";
      const d = new Date(v);
      if (isNaN(d.getTime())) return "";
      return d.toLocaleString(localeOf(this.lang), { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
    },
    heldText(hj) {
      const doc = hj.document || this.tf("held.job", { n: hj.job_id ?? "" });
      return this.tf("held.text", { d: doc, q: hj.label || hj.queue || "", t: this.shortTime(hj.submitted) });
    },
    keepTrying(key) { call("KeepTrying", key).catch(() => {}).finally(() => this.refresh()); },
    cancelHeld(key) {
      call("CancelHeldJob", key).catch((e) => console.error("cancel held job:", errText(e))).finally(() => this.refresh());
    },
    fixBusy(fx) { return fx.state === "running" || !!this.fixesInFlight[fx.key]; },
    async runFix(key) {
      this.fixesInFlight = Object.assign({}, this.fixesInFlight, { [key]: true });
      try {
        await call("RunPendingFix", key);
      } catch (e) {
        console.error("fix:", errText(e));
      }
      const rest = Object.assign({}, this.fixesInFlight);
      delete rest[key];
      this.fixesInFlight = rest;
      await this.refresh();
    },
    async snoozeFix(key) {
      if (this.fixDetail === key) this.fixDetail = "";
      try {
        await call("SnoozeFix", key);
      } catch (e) {
        console.error("snooze fix:", errText(e));
      }
      await this.refresh();
    },
    async checkQueues() {
      this.checkingQueues = true;
      try {
        await call("CheckQueuesNow");
      } catch (e) {
        console.error("check queues:", errText(e));
      }
      setTimeout(() => { this.checkingQueues = false; this.refresh(); }, 4000);
    },
    queueNote(q) {
      if (q.state === "ok") return q.host ? this.tf("maint.q.ok_host", { s: q.host }) : this.t("maint.q.ok");
      return this.t("maint.q." + (q.problem || "unknown"));
    },
    fixedLine() {
      const m = this.maint();
      if (m.fixed_this_week <= 0) return "";
      let line = m.fixed_this_week === 1 ? this.t("maint.fixed_week_1") : this.tf("maint.fixed_week", { d: m.fixed_this_week });
      const last = m.recent[0];
      if (last) {
        const what = this.tf("maint.r." + last.type, { s: last.queue || "" });
        line += " " + this.tf("maint.last", { s: what, t: this.fmtDate(last.at) }) + " " + this.t(last.auto ? "maint.by_itself" : "maint.by_you");
      }
      return line;
    },
    async finishEdit(id) {
      this.finishing = id;
      try {
        await call("FinishEdit", id);
      } catch (e) {
        this.editError = errText(e);
      }
      this.finishing = "";
      await this.refresh();
    },
    async retryEdit(id) {
      await call("RetryEdit", id).catch(() => {});
      await this.refresh();
    },
    async discardEdit(id) {
      if (!window.confirm(this.t("edit.discard_q"))) return;
      await call("DiscardEdit", id).catch(() => {});
      await this.refresh();
    },


    async loadService() {
      try {
        const st = await call("ServiceState");
        if (st) this.svcState = st;
      } catch (e) {
        console.error("service state:", errText(e));
      }
    },

    // ---- navigation ----
    go(name) {
      if (!this.navScreens.includes(name) && name !== "analyze") return;
      this.screen = name;
      if (name === "history") this.loadFeed();
      if (name === "printers" && this.loadOffice) this.loadOffice();
    },

    closeByBackdrop() {
      this.drawer = null;
    },

    // ---- connection state, badges and shared texts ----
    serviceOnly() { return !this.s.account && !!this.svcState.installed; },
    svcStatus() { return this.svcState.status || null; },
    connColor() {
      if (this.serviceOnly()) {
        if (this.svcState.error) return "#8fa3a8";
        return this.svcState.running && !this.svcState.stale ? "#6fcf97" : "#f2c94c";
      }
      return { online: "#6fcf97", offline: "#f2c94c", disconnected: "#eb5757", not_paired: "#8fa3a8" }[this.s.connection] || "#8fa3a8";
    },
    // Paused is a state of its own while connected, never the green badge;
    // otherwise it follows the connection's own state.
    paused() { return this.s.connection === "online" && (this.s.paused_local || this.s.paused_tarnel); },
    connText() {
      if (this.paused()) return this.t("state.paused");
      let text = this.t("connection." + this.s.connection);
      if (this.s.paused_local) text += " · " + this.t("state.paused");
      return text;
    },
    connClass() {
      if (this.paused()) return "warn";
      return { online: "ok", offline: "warn", disconnected: "bad" }[this.s.connection] || "";
    },
    greeting() {
      const first = ((this.s.account && this.s.account.user_name) || "").trim().split(/\s+/)[0];
      return first ? this.tf("home.hello", { s: first }) : this.t("home.title");
    },
    stateText(f) {
      if (!f.is_active) return this.t("state.stopped");
      return this.t("state." + (["active", "paused", "error"].includes(f.state) ? f.state : "unknown"));
    },
    stateClass(f) {
      if (!f.is_active) return "";
      return { active: "ok", paused: "warn", error: "bad" }[f.state] || "";
    },
    jobClass(status) {
      return { done: "ok", warning: "warn", rejected: "warn", error: "bad", processing: "copper" }[status] || "";
    },
    queued() {
      const q = this.s.queue || {};
      return ["queued", "sending", "error", "settling", "seen"].reduce((n, k) => n + (Number(q[k]) || 0), 0);
    },
    updateText() {
      const u = this.s.update || {};
      const key = u.restart ? "home.update_restart" : u.by_service ? "home.update_by_service" : u.ready ? "home.update_ready" : u.error ? "home.update_failed" : "home.update_available";
      return this.tf(key, { s: u.version || "" });
    },
    svcWorkspace() { const st = this.svcStatus(); return st && st.paired && st.workspace ? st.workspace : ""; },
    svcDevice() { const st = this.svcStatus(); return st && st.paired && st.device_name ? st.device_name : ""; },
    svcHeadline() {
      const st = this.svcStatus();
      if (st && !st.paired) return this.t("svcmode.unpaired");
      return this.svcWorkspace() ? this.tf("svcmode.for", { s: this.svcWorkspace() }) : this.t("svcmode.plain");
    },
    svcBadgeText() {
      if (this.svcState.error) return this.t("svc.unknown");
      if (!this.svcState.running) return this.t("svc.stopped");
      if (this.svcState.stale) return this.t("svcmode.no_news");
      return this.t("svc.running");
    },
    svcBadgeClass() {
      if (this.svcState.error) return "";
      return this.svcState.running && !this.svcState.stale ? "ok" : "warn";
    },
    svcContact() {
      const st = this.svcStatus();
      return st && st.last_contact ? this.ago(st.last_contact) : this.t("svcmode.never");
    },
    svcNetwork() {
      const st = this.svcStatus();
      if (!st) return "";
      if (st.watches_network) {
        let text = this.t("svcmode.watches");
        if (st.printers_found !== undefined && st.printers_found !== null) text += " · " + this.tf("svcmode.found", { d: st.printers_found });
        return text;
      }
      return st.network_standby ? this.t("svcmode.standby") : this.t("svcmode.not_watching");
    },
    svcStaleText() {
      const st = this.svcStatus();
      if (st && !st.paired) return this.t("svcmode.unpaired_h");
      return st && st.last_contact ? this.tf("svcmode.stale", { s: this.ago(st.last_contact) }) : this.t("svcmode.stale_never");
    },
    svcFoot() { return this.svcWorkspace() ? this.tf("svcmode.foot", { s: this.svcWorkspace() }) : this.t("svcmode.foot_plain"); },
    svcFootLine() {
      if (!this.svcState.running) return this.t("svcmode.foot_stopped");
      return this.svcWorkspace() ? this.tf("svcmode.foot_for", { s: this.svcWorkspace() }) : this.t("svcmode.foot_running");
    },
    svcStrip() {
      const st = this.svcStatus();
      const parts = [this.svcWorkspace() ? this.tf("svcmode.strip_for", { s: this.svcWorkspace() }) : this.t("svcmode.strip"),
        this.svcBadgeText().toLocaleLowerCase(localeOf(this.lang))];
      if (st && st.watches_network) parts.push(this.t("svcmode.strip_network"));
      if (st && st.last_contact) parts.push(this.tf("svcmode.strip_contact", { s: this.ago(st.last_contact) }));
      return parts.join(" · ");
    },
    svcNeedsUser() { return this.svcWorkspace() ? this.tf("svcmode.needs_user", { s: this.svcWorkspace() }) : this.t("svcmode.needs_user_plain"); },
    svcUpdating() { const st = this.svcStatus(); return !!(st && st.update && st.update.state === "installing"); },

    // ---- update ----
    installUpdate() { call("InstallUpdate").catch(fail); },
    restartNow() { call("RestartNow").catch(fail); },
    async checkUpdate() {
      this.checking = true; this.checkMsg = "";
      try {
        const r = (await call("CheckUpdate")) || {};
        await this.refresh();
        if (r.error) fail({ message: r.error, detail: r.error_detail || "" });
        if (r.available) {
          const key = r.by_service ? "home.update_by_service" : r.path ? "home.update_ready" : r.error ? "home.update_failed" : "home.update_available";
          this.checkMsg = this.tf(key, { s: r.version || "" });
        } else {
          this.checkMsg = this.t("settings.up_to_date_now");
        }
      } catch (e) {
        fail(e);
      } finally {
        this.checking = false;
      }
    },

    // ---- connection screen ----
    onDeepLink(link) {
      this.form.code = pairingCode(String(link.Code || "")).slice(0, 9);
      this.svcOffer = null; this.svcOfferError = "";
      if (this.s.tarnel_editable && link.Tarnel) this.form.tarnel = link.Tarnel;
      this.connectError = ""; this.connectOk = "";
      this.screen = "connection";
    },
    typeCode(ev) {
      const v = ev.target.value.toUpperCase().slice(0, 9);
      ev.target.value = v;
      this.form.code = v;
      this.svcOffer = null; this.svcOfferError = "";
    },
    async connect() {
      this.connecting = true; this.connectError = ""; this.connectOk = "";
      this.form.code = pairingCode(this.form.code);
      try {
        const r = (await call("Connect", this.form.code, this.s.tarnel_editable ? this.form.tarnel : "", this.form.name)) || {};
        if (r.service_code) {
          this.svcOffer = { tenant: r.service_tenant || "", code: this.form.code };
          this.svcOfferError = "";
          await this.loadService();
        } else {
          this.connectOk = this.tf("conn.connected", { s: (r.account && r.account.tenant_name) || "" });
          this.form.code = "";
          await this.refresh();
          this.screen = "home";
        }
      } catch (e) {
        this.connectError = errText(e);
      } finally {
        this.connecting = false;
      }
    },
    async installWithCode() {
      this.svcBusy = true; this.svcOfferError = "";
      const offer = this.svcOffer;
      try {
        const st = await call("InstallServiceWithCode", offer.code);
        if (st) this.svcState = st;
        this.connectOk = this.tf("svc.installed_for", { s: offer.tenant || "" });
        this.svcOffer = null;
        this.form.code = "";
      } catch (e) {
        this.svcOfferError = errText(e);
        await this.loadService();
      }
      this.svcBusy = false;
      await this.refresh();
    },
    async disconnect() {
      if (!window.confirm(this.t("conn.disconnect_q"))) return;
      try {
        await call("Disconnect");
        await this.refresh();
        this.screen = "connection";
      } catch (e) {
        this.connectError = errText(e);
      }
    },
    async switchAccount(id) {
      try {
        await call("SwitchAccount", id);
        await this.refresh();
      } catch (e) {
        console.error("switch account:", errText(e));
      }
    },
    svcCardText() {
      if (this.svcState.error) return this.t("svc.unknown");
      if (this.svcState.installed) return this.svcState.running ? this.t("svc.running") : this.t("svc.stopped");
      return this.t("svc.absent");
    },
    svcCardClass() {
      if (this.svcState.error) return "warn";
      if (this.svcState.installed) return this.svcState.running ? "ok" : "warn";
      return "";
    },
    async svcDo(method) {
      this.svcBusy = true; this.svcError = "";
      try {
        const st = await call(method);
        if (st) this.svcState = st;
      } catch (e) {
        this.svcError = errText(e);
        await this.loadService();
      }
      this.svcBusy = false;
      await this.refresh();
    },
    uninstallService() {
      if (!window.confirm(this.t("svc.uninstall_q"))) return;
      this.svcDo("UninstallService");
    },

    // ---- settings ----
    setPageLang(l) {
      this.lang = l;
      document.documentElement.lang = l;
    },
    async setLang(l) {
      try {
        await call("SetLanguage", l);
      } catch (e) {
        fail(e);
        return;
      }
      this.setPageLang(l);
      await this.refresh();
    },
    async setPaused(on) {
      try { await call("SetPaused", on); } catch (e) { fail(e); }
      await this.refresh();
    },
    togglePause() { this.setPaused(!this.s.paused_local); },
    async setAutostart(on) {
      try {
        await call("SetAutostart", on);
        await this.refresh();
      } catch (e) {
        console.error("autostart:", errText(e));
      }
    },
    async setSendTo(on) {
      try {
        await call("SetSendTo", on);
        await this.refresh();
      } catch (e) {
        fail(e);
      }
    },
    async showDiag() {
      try { this.diag = String((await call("Diagnostics")) || ""); } catch (e) { fail(e); }
    },

    // ---- watched folders ----
    onlyChannel() { return this.s.channels.length === 1 ? this.s.channels[0].uuid : ""; },
    channelName(uuid) {
      const c = this.s.channels.find((c) => c.uuid === uuid);
      return c ? c.name : "—";
    },
    channelLabel(c) {
      const ext = (c.accepts && c.accepts.ext) || [];
      return ext.length ? c.name + "  (" + ext.join(", ") + ")" : c.name;
    },
    openNew() {
      this.editing = null; this.folderError = ""; this.settleError = "";
      this.ff = { path: "", name: "", channel: this.onlyChannel(), after_send: "move", keep_days: 30, settle_seconds: 30, recursive: false };
      this.drawer = "folder";
    },
    openEdit(f) {
      this.editing = f; this.folderError = ""; this.settleError = "";
      this.ff = { path: f.path, name: f.name, channel: f.channel || "", after_send: f.after_send, keep_days: f.keep_days,
        settle_seconds: f.settle_seconds, recursive: !!f.recursive };
      this.drawer = "folder";
    },
    async pickFolder() {
      let path = "";
      try { path = (await call("PickFolder")) || ""; } catch (e) { return; }
      if (!path) return;
      this.ff.path = path;
      if (!this.ff.name) {
        const parts = path.split(/[\\/]+/).filter((p) => p !== "");
        this.ff.name = parts.length ? parts[parts.length - 1] : "";
      }
    },
    refreshSoon() { setTimeout(() => this.refresh(), 800); },
    async saveFolder() {
      this.folderError = "";
      const f = this.ff;
      // The number field's min and max only guide the arrows: a typed 2 would
      // still reach the agent, and a scan would be sent half written.
      const settle = f.settle_seconds;
      if (!Number.isInteger(settle) || settle < 5 || settle > 3600) {
        this.settleError = this.t("folders.settle_bad");
        document.getElementById("ff-settle").focus();
        return;
      }
      this.settleError = "";
      this.saving = true;
      try {
        if (this.editing) {
          await call("UpdateFolder", this.editing.uuid, f.name, f.channel, f.after_send, f.settle_seconds, f.keep_days, !!f.recursive, null);
        } else {
          await call("AddFolder", f.name, f.path, f.channel, f.after_send, f.settle_seconds, f.keep_days, !!f.recursive);
        }
        this.drawer = null;
        this.refreshSoon();
      } catch (e) {
        this.folderError = errText(e);
      }
      this.saving = false;
    },
    async removeFolder() {
      if (!window.confirm(this.t("folders.remove_q"))) return;
      try {
        await call("RemoveFolder", this.editing.uuid);
        this.drawer = null;
        this.refreshSoon();
      } catch (e) {
        this.folderError = errText(e);
      }
    },
    async toggleFolder(f) {
      try {
        await call("UpdateFolder", f.uuid, null, null, null, null, null, null, !f.is_active);
        this.refreshSoon();
      } catch (e) {
        fail(e);
      }
    },

    // ---- output folders ----
    openNewOutput() {
      this.editingOutput = null; this.outputError = ""; this.patternError = "";
      this.of = { path: "", name: "", pattern: "{name}", on_exists: "rename", is_active: true };
      this.drawer = "output";
    },
    openEditOutput(o) {
      this.editingOutput = o; this.outputError = ""; this.patternError = "";
      this.of = { path: o.path, name: o.name, pattern: o.pattern, on_exists: o.on_exists, is_active: !!o.is_active };
      this.drawer = "output";
    },
    async pickOutputFolder() {
      let path = "";
      try { path = (await call("PickFolder")) || ""; } catch (e) { return; }
      if (!path) return;
      this.of.path = path;
      if (!this.of.name) this.of.name = this.baseName(path.replace(/[\\/]+$/, ""));
    },
    // Puts a word's token where the caret was in the pattern, the caret after it.
    addToken(k) {
      const el = document.querySelector("#of-pattern");
      const text = this.of.pattern || "";
      const at = el && el.selectionStart !== null && el.value === text ? el.selectionStart : text.length;
      const end = el && el.selectionEnd !== null && el.value === text ? el.selectionEnd : at;
      const token = "{" + k + "}";
      this.of.pattern = text.slice(0, at) + token + text.slice(end);
      this.patternError = "";
      this.$nextTick(() => { if (el) { el.focus(); el.setSelectionRange(at + token.length, at + token.length); } });
    },
    // The first unknown or unclosed word of a file-name pattern, in words, or "".
    patternProblem(pattern) {
      const words = this.patternTokens.map((k) => this.t("outputs.tok." + k)).join(", ");
      const re = /\{([^{}]*)\}|[{}]/g;
      let m;
      while ((m = re.exec(pattern)) !== null) {
        if (m[1] === undefined) return this.tf("outputs.bad_brace", { l: words, s: pattern.slice(m.index) });
        if (!this.patternTokens.includes(m[1])) return this.tf("outputs.bad_token", { l: words, s: m[0] });
      }
      return "";
    },
    async saveOutput() {
      const o = this.of;
      const pattern = o.pattern || "{name}";
      this.patternError = this.patternProblem(pattern);
      if (this.patternError) return;
      this.saving = true; this.outputError = "";
      try {
        if (this.editingOutput) {
          await call("UpdateOutputFolder", this.editingOutput.uuid, o.name, pattern, o.on_exists, !!o.is_active);
        } else {
          await call("AddOutputFolder", o.name, o.path, pattern, o.on_exists);
        }
        this.drawer = null;
        this.refreshSoon();
      } catch (e) {
        this.outputError = errText(e);
      }
      this.saving = false;
    },
    async removeOutput() {
      try {
        await call("RemoveOutputFolder", this.editingOutput.uuid);
        this.drawer = null;
        this.refreshSoon();
      } catch (e) {
        this.outputError = errText(e);
      }
    },

    // ---- sending ----
    openSend() {
      this.sf = { path: "", channel: this.onlyChannel() };
      this.sendResult = null; this.sendError = "";
      this.drawer = "send";
    },
    offerFiles(paths) {
      if (!paths || paths.length === 0) return;
      this.sf = { path: paths[0], channel: this.sf.channel };
      this.sendQueue = paths.slice(1);
      this.sendResult = null; this.sendError = "";
      this.drawer = "send";
    },
    async pickFile() {
      let path = "";
      try { path = (await call("PickFile")) || ""; } catch (e) { return; }
      if (path) this.sf.path = path;
    },
    async sendFile() {
      this.sending = true; this.sendError = ""; this.sendResult = null;
      // A send the Tarnel keeps waiting for says how long it has taken and
      // can be given up.
      const started = Date.now();
      this.sendElapsed = 0; this.sendRetry = null;
      const tick = setInterval(() => { this.sendElapsed = Math.floor((Date.now() - started) / 1000); }, 1000);
      try {
        this.sendResult = (await call("SendFile", this.sf.path, this.sf.channel, false)) || null;
      } catch (e) {
        this.sendError = errText(e);
      }
      clearInterval(tick);
      this.sending = false; this.sendRetry = null;
      // The send, sent or refused, is in the history now.
      this.loadFeed();
    },
    cancelSend() { call("CancelSend").catch(fail); },
    // The wait before the next attempt, counted down by the elapsed tick.
    sendRetryIn() {
      void this.sendElapsed;
      const secs = Math.ceil((new Date(this.sendRetry.next_at).getTime() - Date.now()) / 1000);
      return !(secs > 0) ? this.t("send.retry_now") : this.tf("send.retry_in", { d: secs });
    },
    nextQueued() {
      if (this.sendQueue.length === 0) { this.drawer = null; return; }
      const [next, ...rest] = this.sendQueue;
      this.sendQueue = rest;
      this.sf = { path: next, channel: this.sf.channel };
      this.sendResult = null; this.sendError = "";
    },

    // ---- virtual printer ----
    vp() {
      return this.s.printer || { enabled: false, error: "", queues: [], default_channel: "", always_ask: false, forward: "", physical: [], pending: [] };
    },
    printerPending() { return (this.s.printer && this.s.printer.pending) || []; },
    async setPrinter(change) {
      const v = Object.assign({ enabled: !!this.vp().enabled, default_channel: this.vp().default_channel || "",
        always_ask: !!this.vp().always_ask, forward: this.vp().forward || "" }, change);
      try {
        await call("SetPrinter", !!v.enabled, String(v.default_channel || ""), !!v.always_ask, String(v.forward || ""));
      } catch (e) {
        fail(e);
      }
      await this.refresh();
    },
    askOf(uuid) {
      const c = this.s.channels.find((c) => c.uuid === uuid);
      return (c && c.ask) || [];
    },
    choosePrintChannel(id, channel) {
      this.pf = Object.assign({}, this.pf, { [id]: { channel, fields: {} } });
    },
    forgetPrint(id) {
      const pf = Object.assign({}, this.pf);
      delete pf[id];
      this.pf = pf;
    },
    async resolvePrint(id) {
      this.printError = "";
      const choice = this.pf[id] || { channel: "", fields: {} };
      const fields = {};
      for (const [k, v] of Object.entries(choice.fields || {})) if (v !== undefined && v !== null && v !== "") fields[k] = String(v);
      try {
        await call("ResolvePrintJob", id, choice.channel, fields);
        this.forgetPrint(id);
        await this.refresh();
        if (this.printerPending().length === 0) this.drawer = null;
      } catch (e) {
        this.printError = errText(e);
      }
    },
    async discardPrint(id) {
      try { await call("DiscardPrintJob", id); } catch (e) { console.error("discard:", errText(e)); }
      this.forgetPrint(id);
      await this.refresh();
      if (this.printerPending().length === 0) this.drawer = null;
    },
  }));
});
