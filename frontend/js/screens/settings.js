// The settings screen: language, pause, start with the system, the update and
// the diagnostics.
import { call, errText, fail } from "../bridge.js";

export const settings = () => ({
  diag: "", checking: false, checkMsg: "",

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
});
