// The page's client of the window's bridge: the UI service's methods by
// name, and how their failures read.

// The qualified name under which the host binds the UI service.
export const SERVICE = "tarnel.UI";

export function call(method, ...args) {
  return window.bridge.call(SERVICE + "." + method, ...args);
}

export function errText(e) {
  if (e && typeof e === "object" && e.message) return e.message;
  return String(e);
}

// The technical text the host kept beside a failure's words, for "Detalles".
export function errDetail(e) {
  return (e && typeof e === "object" && e.detail) || "";
}

// An action that failed outside any screen's own error line says so in the
// page's alert area: a browser dialog would carry the bridge's address in its
// title and an English caption.
export function fail(e) {
  const d = window.Alpine && document.body ? Alpine.$data(document.body) : null;
  if (d) {
    d.pageError = errText(e);
    d.pageErrorDetail = errDetail(e);
  } else console.error(errText(e));
}
