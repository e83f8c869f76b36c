// The page: one object behind the markup, made of the shared state and
// methods here and one part per screen, started by Alpine.

import { call, errText, fail } from "./bridge.js";
import { fmtBytes, localeOf, fmtDate, ago } from "./format.js";
import { lookup, fill } from "./texts.js";
import { history } from "./screens/history.js";
import { analyze } from "./screens/analyze.js";
import { printers } from "./screens/printers.js";
import { localdata } from "./screens/localdata.js";
import { home } from "./screens/home.js";
import { settings } from "./screens/settings.js";
import { connection } from "./screens/connection.js";
import { folders } from "./screens/folders.js";
import { outputs } from "./screens/outputs.js";
import { send } from "./screens/send.js";
import { vprinter } from "./screens/vprinter.js";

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

// The shared state and methods: the texts, the start, the snapshot,
// navigation and the connection's state as every screen shows it.
const shared = () => ({
  screen: "home", lang: "es", loaded: false, drawer: null, s: emptySnapshot(), seq: 0,
  svcState: { supported: false, installed: false, running: false, dir: "", status: null, stale: false },
  pageError: "", pageErrorDetail: "", done: {}, saving: false, editError: "",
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
    // A snapshot read before a pushed one can arrive after it (a click's own
    // refresh racing the agent's change): the older one is dropped.
    if (typeof snap.seq === "number" && snap.seq < this.seq) return;
    if (typeof snap.seq === "number") this.seq = snap.seq;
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
});

document.addEventListener("alpine:init", () => {
  Alpine.data("page", () => Object.assign(shared(), history(), analyze(), printers(), localdata(), home(),
    settings(), connection(), folders(), outputs(), send(), vprinter()));
});
