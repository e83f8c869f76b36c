// The local-data screen and its connection drawer: the connections to
// databases, files and APIs, and the Tarnel's queries over them.
import { call, errText, errDetail } from "../bridge.js";

export const localdata = () => ({
  cf: { allow: [] }, editingConn: null, connError: "", ldError: "", ldErrorDetail: "", testing: "",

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
});
