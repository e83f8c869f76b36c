// The watched-folders screen and its drawer.
import { call, errText, fail } from "../bridge.js";

export const folders = () => ({
  ff: {}, editing: null, folderError: "", settleError: "",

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
});
