// The virtual-printer screen and its drawer: the documents printed to it,
// waiting for a channel.
import { call, errText, fail } from "../bridge.js";

export const vprinter = () => ({
  pf: {}, printError: "",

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
});
