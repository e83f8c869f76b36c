// The sending drawer: one file or a queue of them to a channel, with the
// retries the agent reports.
import { call, errText, fail } from "../bridge.js";

export const send = () => ({
  sf: { path: "", channel: "" }, sending: false, sendError: "", sendResult: null, sendQueue: [], sendElapsed: 0,
  sendRetry: null,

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
});
