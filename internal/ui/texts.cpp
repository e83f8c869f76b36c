/*
 * Holds the wording shown to people in Spanish and English, and hands it out by key in whichever
 * language is current. The language is one process-wide setting behind a reader-writer lock, while
 * the table is constant and is read without locking. A request copies the current language, scans
 * the table, falls back to Spanish when the English text is empty, and to the key itself when
 * nothing is found. Texts with placeholders take the same path first and are filled in afterwards,
 * so a missing key shows up as its own name rather than as an error.
 */
#include "internal/ui/texts.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tarnel::ui {
namespace {

// The views point at string literals, which live as long as the program, so a view taken from a
// row stays valid after the lookup returns. The order of the fields matters: rows are filled by
// position, key first, then Spanish, then English.
struct Row {
  std::string_view key, es, en;
};

// Keys must be unique, because the scan stops at the first match and a later duplicate would not
// be reached. Placeholders are filled from left to right, so both languages of a row need them in
// the same order: in n_held_body the document comes first, then the printer, then the time. A row
// written without its English text still compiles and is shown in Spanish.
constexpr Row kRows[] = {
    {"open", "Abrir Tarnel Local", "Open Tarnel Local"},
    {"send_file", "Enviar archivo al Tarnel…", "Send a file to the Tarnel…"},
    {"analyze", "¿No imprime? Analizar…", "Not printing? Analyse…"},
    {"open_tarnel", "Abrir el Tarnel en el navegador", "Open the Tarnel in the browser"},
    {"pause", "Pausar envíos", "Pause sending"},
    {"resume", "Reanudar envíos", "Resume sending"},
    {"quit", "Salir", "Quit"},
    {"not_paired", "Sin conectar", "Not connected"},
    {"online", "Conectado", "Connected"},
    {"offline", "Sin conexión con el Tarnel", "Tarnel unreachable"},
    {"disconnected", "Desconectado: vuelve a emparejar", "Disconnected: pair again"},
    {"paused", "En pausa", "Paused"},
    {"tray_svc_for", "Servicio · %s", "Service · %s"},
    {"tray_svc_running", "Servicio funcionando", "Service running"},
    {"tray_svc_stopped", "Servicio parado", "Service stopped"},
    {"queue", "En cola: %d", "Queued: %d"},
    {"today", "Hoy: %d enviados · %d rechazados", "Today: %d sent · %d rejected"},
    {"n_held_title", "Tu documento no ha salido", "Your document has not come out"},
    {"n_held_body", "«%s» no ha salido por «%s»: la impresora no responde (desde %s).",
     "“%s” has not come out of “%s”: the printer does not answer (since %s)."},
    {"n_held_doc", "Un documento", "A document"},
    {"n_rejected", "«%s» no se ha admitido", "“%s” was not accepted"},
    {"n_error", "«%s» no se ha podido enviar", "“%s” could not be sent"},
    {"n_intake_done", "«%s» entregado: %s", "“%s” delivered: %s"},
    {"n_intake_error", "«%s» no se ha podido entregar: %s", "“%s” could not be delivered: %s"},
    {"n_disconnected", "El Tarnel ha desconectado este equipo", "The Tarnel disconnected this computer"},
    {"edit_not_paired",
     "Este equipo no está conectado con el espacio de trabajo de ese documento. Conéctalo desde el Tarnel "
     "(menú de usuario › Conectar Tarnel Local) y vuelve a pulsar «Editar en mi equipo».",
     "This computer is not connected to the workspace of that document. Connect it from the Tarnel (user "
     "menu › Connect Tarnel Local) and press “Edit on my computer” again."},
    {"edit_link_incomplete",
     "Ese enlace de «Editar en mi equipo» no dice de qué Tarnel ni de qué espacio de trabajo viene, así que "
     "no se abre nada. Vuelve a pulsar el botón en el Tarnel.",
     "That “Edit on my computer” link does not say which Tarnel or which workspace it comes from, so nothing "
     "is opened. Press the button in the Tarnel again."},
    {"edit_confirm_title", "¿Abrir este documento en este equipo?", "Open this document on this computer?"},
    {"edit_confirm_body",
     "El Tarnel quiere traer «%s» (%s) a este equipo y abrirlo con el programa que le "
     "corresponda.\n\nEspacio de trabajo: %s\n\nÁbrelo solo si acabas de pulsar «Editar en mi equipo» en el "
     "Tarnel.",
     "The Tarnel wants to bring “%s” (%s) to this computer and open it with the program it belongs "
     "to.\n\nWorkspace: %s\n\nOnly open it if you have just pressed “Edit on my computer” in the Tarnel."},
    {"edit_confirm_open", "Abrirlo", "Open it"},
    {"cancel", "Cancelar", "Cancel"},
    {"svc.suffix", "(servicio)", "(service)"},
    {"svc.cancelled", "No se ha dado la contraseña de administrador, así que no se ha cambiado nada.",
     "The administrator password was not given, so nothing was changed."},
    {"svc.no_rights", "No se han podido obtener permisos de administrador",
     "Administrator rights could not be obtained"},
    {"svc.no_code", "Falta el código de instalación.", "The install code is missing."},
    {"install.no_admin",
     "Windows pidió permisos de administrador: una sesión de usuario no puede instalar impresoras. Instálala "
     "con el servicio de este equipo.",
     "Windows asked for administrator rights: a person's session cannot install printers. Install it with "
     "this computer's service."},
    {"install.needs_driver",
     "Esta impresora no admite instalarse sin driver: hace falta su driver en el repositorio del Tarnel.",
     "This printer cannot be installed without a driver: its driver is needed in the Tarnel's repository."},
    {"pick_folder", "Elige la carpeta que vigilar", "Choose the folder to watch"},
    {"pick_file", "Elige el archivo que enviar", "Choose the file to send"},
    {"window_no_module",
     "falta el módulo de la ventana (%s): vuelve a instalar Tarnel Local o usa run --headless",
     "the window module is missing (%s): install Tarnel Local again or use run --headless"},
    {"window_bad_module", "no se ha podido cargar el módulo de la ventana: %s; usa run --headless",
     "the window module could not be loaded: %s; use run --headless"},
    {"send_cancelled", "Envío cancelado. Puedes volver a enviarlo cuando quieras.",
     "Sending cancelled. You can send it again whenever you like."},
    // The pickers' buttons, with the toolkit's mnemonic underscore.
    {"pick.cancel", "_Cancelar", "_Cancel"},
    {"pick.accept", "_Aceptar", "_OK"},
    {"plain.unreachable",
     "No se puede llegar al Tarnel. Comprueba que este equipo tiene internet; Tarnel Local lo vuelve a "
     "intentar solo.",
     "The Tarnel cannot be reached. Check that this computer has internet; Tarnel Local keeps trying by "
     "itself."},
    {"plain.unavailable",
     "El Tarnel no está disponible ahora mismo. Tarnel Local lo vuelve a intentar solo en unos minutos.",
     "The Tarnel is not available right now. Tarnel Local tries again by itself in a few minutes."},
    {"plain.revoked",
     "Este equipo ya no está conectado al Tarnel. Vuelve a conectarlo en «Conexión» con un código nuevo.",
     "This computer is no longer connected to the Tarnel. Connect it again in “Connection” with a new code."},
    {"plain.not_connected",
     "Este equipo no está conectado al Tarnel ahora mismo. Conéctalo en «Conexión» o espera a que se "
     "reconecte, y vuelve a intentarlo.",
     "This computer is not connected to the Tarnel right now. Connect it in “Connection” or wait for it to "
     "reconnect, and try again."},
    {"plain.unsigned",
     "La versión nueva no ha pasado la comprobación de su firma, así que no se instala. Este equipo sigue "
     "con la versión actual; si se repite, avisa a quien os da soporte.",
     "The new version did not pass its signature check, so it is not installed. This computer keeps the "
     "current version; if it happens again, tell your support."},
    {"plain.no_print",
     "Este equipo no tiene el sistema de impresión en marcha, así que la impresora «MORVIK Tarnel» no puede "
     "recibir documentos. Reinicia el equipo; si sigue igual, avisa a quien os da soporte.",
     "This computer's print system is not running, so the “MORVIK Tarnel” printer cannot receive documents. "
     "Restart the computer; if nothing changes, tell your support."},
    {"plain.database",
     "No se puede llegar a la base de datos. Comprueba que su servidor está encendido y que la dirección y "
     "el puerto de la conexión son los correctos.",
     "The database cannot be reached. Check that its server is on and that the connection's address and port "
     "are right."},
    {"plain.other",
     "Algo no ha salido bien. Vuelve a intentarlo; si se repite, copia los detalles y envíalos a quien os da "
     "soporte.",
     "Something went wrong. Try again; if it happens again, copy the details and send them to your support."},
};

// Guards lang alone. Readers share it, so threads asking for texts do not block one another; only
// a language change takes it exclusively.
std::shared_mutex langMu;
// Spanish applies until SetLanguage accepts another value, and SetLanguage keeps this to "es" or
// "en".
std::string lang = "es";

// An unknown key and an empty text both come back as an empty view, so callers test for emptiness
// and need no separate "not found" result.
std::string_view lookup(std::string_view key, bool english) {
  for (const auto& r : kRows) {
    if (r.key == key) return english ? r.en : r.es;
  }
  return {};
}

}  // namespace

// Takes the exact codes only: "EN" or "en-GB" is ignored and the previous language stays in force,
// with no sign to the caller.
void SetLanguage(std::string_view language) {
  if (language != "es" && language != "en") return;
  std::unique_lock lock(langMu);
  lang = std::string(language);
}

// Returns a copy because a reference to lang would be read after the lock is released, while
// another thread might be assigning to it.
std::string CurrentLanguage() {
  std::shared_lock lock(langMu);
  return lang;
}

// The language is read once per call, so both lookups below agree even if it changes meanwhile.
// Two separate calls may still straddle a change and answer in different languages.
std::string T(std::string_view key) {
  bool english = CurrentLanguage() == "en";
  std::string_view t = lookup(key, english);
  if (t.empty() && english) t = lookup(key, false);
  return t.empty() ? std::string(key) : std::string(t);
}

// %s and %d are treated alike: each takes the next argument as ready-made text, so numbers must be
// formatted beforehand. With "queue" in English, {"3"} gives "Queued: 3". Surplus arguments are
// dropped, and placeholders beyond the last argument stay in the text as written.
std::string Tf(std::string_view key, std::initializer_list<std::string_view> args) {
  std::string text = T(key), out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound on i + 1 lets a final '%' be copied as an ordinary character. There is no escape
    // for a percent sign: "%%s" with "7" becomes "%7".
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd') &&
        next != args.end()) {
      // The argument goes straight to out and is not scanned again, so a document named "50%s"
      // appears as it is and uses up no further argument.
      out += *next++;
      // Skips the letter after '%'; the loop's own increment then moves past it.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tarnel::ui
