// The connection screen: pairing with a code, the accounts, and the service
// that can run this computer's connection without a signed-in person.
import { call, errText } from "../bridge.js";

// The Tarnel shows pairing codes as four characters, a hyphen and four more;
// people often type them without the hyphen, with blanks, or in lower case.
// Anything that is not eight letters and digits is left for the Tarnel to
// refuse with its own message.
export function pairingCode(typed) {
  const v = String(typed || "").trim().toUpperCase();
  const bare = v.replace(/[\s-]/g, "");
  return /^[A-Z0-9]{8}$/.test(bare) ? bare.slice(0, 4) + "-" + bare.slice(4) : v;
}

export const connection = () => ({
  form: { tarnel: "", code: "", name: "" }, connecting: false, connectError: "", connectOk: "", svcBusy: false,
  svcError: "", svcOffer: null, svcOfferError: "",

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
});
