// The printers screen: the local queues and what the Tarnel sees of them, and
// the office's printers with their drivers and installs.
import { call, errText, fail } from "../bridge.js";

export const printers = () => ({
  office: null, officeBusy: false, officeError: "", inst: {}, pendingBusy: {}, opBusy: {},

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
});
