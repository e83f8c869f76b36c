// The output-folders screen and its drawer: where the Tarnel's documents are
// written and the pattern of their names.
import { call, errText } from "../bridge.js";

export const outputs = () => ({
  of: { path: "", name: "", pattern: "{name}", on_exists: "rename", is_active: true }, editingOutput: null,
  outputError: "", patternError: "", patternTokens: ["name", "ext", "date", "time", "process", "document"],

  openNewOutput() {
    this.editingOutput = null; this.outputError = ""; this.patternError = "";
    this.of = { path: "", name: "", pattern: "{name}", on_exists: "rename", is_active: true };
    this.drawer = "output";
  },
  openEditOutput(o) {
    this.editingOutput = o; this.outputError = ""; this.patternError = "";
    this.of = { path: o.path, name: o.name, pattern: o.pattern, on_exists: o.on_exists, is_active: !!o.is_active };
    this.drawer = "output";
  },
  async pickOutputFolder() {
    let path = "";
    try { path = (await call("PickFolder")) || ""; } catch (e) { return; }
    if (!path) return;
    this.of.path = path;
    if (!this.of.name) this.of.name = this.baseName(path.replace(/[\\/]+$/, ""));
  },
  // Puts a word's token where the caret was in the pattern, the caret after it.
  addToken(k) {
    const el = document.querySelector("#of-pattern");
    const text = this.of.pattern || "";
    const at = el && el.selectionStart !== null && el.value === text ? el.selectionStart : text.length;
    const end = el && el.selectionEnd !== null && el.value === text ? el.selectionEnd : at;
    const token = "{" + k + "}";
    const next = text.slice(0, at) + token + text.slice(end);
    this.of.pattern = next;
    this.patternError = "";
    // The field is set and focused now, not after the next redraw: a key typed
    // right after the click would otherwise land on the button and be lost.
    if (el) {
      el.value = next;
      el.focus();
      el.setSelectionRange(at + token.length, at + token.length);
    }
  },
  // The first unknown or unclosed word of a file-name pattern, in words, or "".
  patternProblem(pattern) {
    const words = this.patternTokens.map((k) => this.t("outputs.tok." + k)).join(", ");
    const re = /\{([^{}]*)\}|[{}]/g;
    let m;
    while ((m = re.exec(pattern)) !== null) {
      if (m[1] === undefined) return this.tf("outputs.bad_brace", { l: words, s: pattern.slice(m.index) });
      if (!this.patternTokens.includes(m[1])) return this.tf("outputs.bad_token", { l: words, s: m[0] });
    }
    return "";
  },
  async saveOutput() {
    const o = this.of;
    const pattern = o.pattern || "{name}";
    this.patternError = this.patternProblem(pattern);
    if (this.patternError) return;
    this.saving = true; this.outputError = "";
    try {
      if (this.editingOutput) {
        await call("UpdateOutputFolder", this.editingOutput.uuid, o.name, pattern, o.on_exists, !!o.is_active);
      } else {
        await call("AddOutputFolder", o.name, o.path, pattern, o.on_exists);
      }
      this.drawer = null;
      this.refreshSoon();
    } catch (e) {
      this.outputError = errText(e);
    }
    this.saving = false;
  },
  async removeOutput() {
    try {
      await call("RemoveOutputFolder", this.editingOutput.uuid);
      this.drawer = null;
      this.refreshSoon();
    } catch (e) {
      this.outputError = errText(e);
    }
  },
});
