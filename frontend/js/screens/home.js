// The home screen: today's figures, the edits in progress, the held documents
// and the fixes the agent offers.
import { call, errText } from "../bridge.js";
import { localeOf } from "../format.js";

export const home = () => ({
  finishing: "", fixesInFlight: {}, fixDetail: "", checkingQueues: false,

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
});
