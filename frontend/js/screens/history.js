// The history screen: the feed of jobs and events, its kinds and its search.
import { call, errText } from "../bridge.js";

export const history = () => ({
  feed: [], feedCut: false, pending: [], histKind: "", histSearch: "",

  histKinds: [
    { value: "", key: "history.all" }, { value: "intake", key: "feed.intake" }, { value: "print", key: "feed.print" },
    { value: "output", key: "feed.output" }, { value: "data", key: "feed.data" }, { value: "edit", key: "feed.edit" }],
  searchTimer: null,
  feedSeq: 0,
  typeSearch(text) {
    this.histSearch = text;
    clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => this.loadFeed(), 300);
  },
  // A path that may wrap after its separators (a zero-width space after each)
  // rather than inside a folder's name.
  breakable(p) { return String(p || "").replace(/([\\/])(?=.)/g, "$1\u200b"); },
  dirName(p) {
    const text = String(p || "");
    const cut = Math.max(text.lastIndexOf("\\"), text.lastIndexOf("/"));
    return cut > 0 ? text.slice(0, cut + 1) : "";
  },
  baseName(p) {
    const parts = String(p || "").split(/[\\/]/);
    return parts[parts.length - 1];
  },
  stepText(st) {
    let text = st.step || "";
    if (st.outcome && st.outcome !== "ok") text += " (" + st.outcome + ")";
    if (st.detail) text += " — " + st.detail;
    return text;
  },
  feedClass(state) {
    if (["done", "written", "uploaded"].includes(state)) return "ok";
    if (state === "error") return "bad";
    if (["skipped", "unchanged", "rejected"].includes(state)) return "warn";
    return "copper";
  },
  jobRow(j) {
    return {
      key: "j" + j.UUID, kind: "intake", kindText: this.t("kind.intake"), at: j.ReceivedAt, title: j.FileName,
      sub: j.Source ? this.t("source." + j.Source) : "", target: j.ChannelName || "—", state: j.Status,
      stateText: this.t("status." + j.Status), cls: this.jobClass(j.Status), note: j.Message || j.Error || "", steps: j.Steps || [],
    };
  },
  eventRow(e) {
    const d = e.detail || {};
    const target = e.target || "—";
    const title = e.title || "—";
    let note = e.error || "";
    if (!note) {
      if (e.kind === "print" && Number(d.copies) > 1) note = this.tf("feed.copies", { d: d.copies });
      else if (e.kind === "output" && d.path) note = String(d.path);
      else if ((e.kind === "data_run" || e.kind === "data_write") && d.rows !== undefined && d.rows !== null)
        note = d.rows + " " + this.t(e.kind === "data_write" ? "ld.affected" : "ld.rows");
      else if (e.kind === "edit" && d.version !== undefined && d.version !== null && d.version !== "") note = "v" + d.version;
    }
    let sub = "";
    if (e.kind === "print" && d.queue && d.queue !== e.target) sub = String(d.queue);
    if (e.kind === "edit" && d.file_name && d.file_name !== e.title) sub = String(d.file_name);
    return { key: "e" + e.id, kind: e.kind, kindText: this.t("kind." + e.kind), at: e.at, title, sub, target,
      state: e.state, stateText: this.t("st." + e.state), cls: this.feedClass(e.state), note, steps: [] };
  },
  async loadFeed() {
    const seq = ++this.feedSeq;
    const kind = this.histKind;
    const wantJobs = kind === "" || kind === "intake";
    const wantEvents = kind !== "intake";
    const kinds = { "": [], print: ["print"], output: ["output"], data: ["data_run", "data_write"], edit: ["edit"] }[kind] || [];
    const search = this.histSearch;
    try {
      const [jobs, events, pending] = await Promise.all([
        wantJobs ? call("History", 200, search) : Promise.resolve([]),
        wantEvents ? call("Events", kinds, search, 200) : Promise.resolve([]),
        call("Pending"),
      ]);
      if (seq !== this.feedSeq) return;
      this.pending = pending || [];
      let rows = (jobs || []).map((j) => this.jobRow(j)).concat((events || []).map((e) => this.eventRow(e)));
      const needle = search.trim().toLowerCase();
      if (needle) {
        rows = rows.filter((r) => [r.title, r.sub, r.target, r.note, r.kindText].join(" ").toLowerCase().includes(needle));
      }
      rows.sort((a, b) => (Date.parse(b.at) || 0) - (Date.parse(a.at) || 0));
      // A source that gave its whole limit may hold older rows than shown.
      this.feedCut = (jobs || []).length >= 200 || (events || []).length >= 200 || rows.length > 200;
      this.feed = rows.slice(0, 200);
    } catch (e) {
      console.error("history:", errText(e));
    }
  },
});
