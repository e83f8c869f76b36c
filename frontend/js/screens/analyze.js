// The printing analysis: its targets, the checks as they run, the problems
// found with their solutions, and the verdict.
import { call, errText, fail } from "../bridge.js";
import { ago } from "../format.js";
import { fill } from "../texts.js";

export const analyze = () => ({
  anTarget: "", anTargets: [],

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
});
