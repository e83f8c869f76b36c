// Sizes, dates and times as the page writes them, in the page's language.

export function fmtBytes(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return Math.round(n / 1024) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

export function localeOf(lang) {
  return lang === "en" ? "en-GB" : "es-ES";
}

export function fmtDate(v, lang) {
  if (!v || String(v).startsWith("0001")) return "—";
  const d = new Date(v);
  if (isNaN(d.getTime())) return "—";
  return d.toLocaleString(localeOf(lang), { dateStyle: "short", timeStyle: "short" });
}

export function ago(v, lang, now) {
  if (!v || String(v).startsWith("0001")) return "—";
  const d = new Date(v);
  if (isNaN(d.getTime())) return "—";
  const secs = ((now ?? Date.now()) - d.getTime()) / 1000;
  if (typeof Intl === "undefined" || !Intl.RelativeTimeFormat) return fmtDate(v, lang);
  const rtf = new Intl.RelativeTimeFormat(localeOf(lang), { numeric: "auto" });
  if (secs < 60) return rtf.format(0, "second");
  if (secs < 3600) return rtf.format(-Math.round(secs / 60), "minute");
  if (secs < 86400) return rtf.format(-Math.round(secs / 3600), "hour");
  return rtf.format(-Math.round(secs / 86400), "day");
}
