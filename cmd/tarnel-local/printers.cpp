// `printers`: the queues this process sees, what each can do and what the
// Tarnel would recognise each by, with the printing settings in force. Run as
// the person and as the service's account: queues installed for one account
// are invisible to the other.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/config/config.hpp"
#include "internal/print/capabilities.hpp"
#include "internal/print/print_file.hpp"
#include "internal/print/printers.hpp"
#include "internal/print/snmp_identity.hpp"

namespace tarnel::cmd {

namespace {

// Trimming makes a value of only spaces count as empty, so the fallbacks in serviceDir and
// currentUser apply to it as well.
std::string env(const char* name) {
  return std::string(strutil::TrimSpace(sysenv::Getenv(name)));
}

// The machine-wide folder of the service's agent.
std::filesystem::path serviceDir() {
  std::string base = env("PROGRAMDATA");
  if (base.empty()) base = "C:\\ProgramData";
  return fsutil::FromUtf8(base) / "MORVIK Tarnel Local";
}

// Keeps "not known" apart from "no": an empty optional shows as a question mark.
std::string yesNo(const std::optional<bool>& v) {
  return !v ? "?" : *v ? "yes" : "no";
}

// A text between double quotes, with backslashes before quotes and
// backslashes and control characters escaped.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up could be negative as plain
  // char and pass for control characters. Here they go through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // An escape byte, 0x1b, comes out as \x1b, so a name reported by a device cannot move
          // the cursor or change colours in the terminal.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// USERNAME comes before USER, and "?" stands in when both are empty. The domain is put in front
// only when there is one: OFFICE and ana give OFFICE\ana.
std::string currentUser() {
  std::string user = env("USERNAME");
  if (user.empty()) user = env("USER");
  if (user.empty()) return "?";
  std::string domain = env("USERDOMAIN");
  return domain.empty() ? user : domain + "\\" + user;
}

// Tells from the text in Source which protocols answered: "driver+ipp" gives "IPP answered". A
// queue whose URI yields no host is told apart first, since there nothing could have been asked.
std::string probed(const print::Caps& c) {
  std::string host = print::SNMPHost(c.URI);
  if (host.empty()) return "nowhere — no address: SNMP and direct IPP cannot be tried at all";
  bool ipp = c.Source.find("ipp") != std::string::npos, snmp = c.Source.find("snmp") != std::string::npos;
  std::string what = ipp && snmp ? "IPP and SNMP both answered"
                     : ipp       ? "IPP answered"
                     : snmp
                         ? "SNMP answered"
                         : "neither IPP nor SNMP answered (asleep? another network? community not «public»?)";
  return host + " — " + what;
}

// The first identity that exists wins: serial, then network address, then nothing. The serial is
// put in lower case, so the same number in another case gives the same identity.
std::string identityOf(const print::Caps& c) {
  if (!c.Serial.empty()) return "serial:" + strutil::ToLower(c.Serial) + "  (unifies on its own)";
  std::string host = print::SNMPHost(c.URI);
  if (!host.empty()) return "net:" + host + "  (unifies with any queue at the same address)";
  return "queue:  — NOTHING to unify on: merge it by hand in the Tarnel";
}

}  // namespace

Error PrintersCmd(const Args& args) {
  std::string config_dir;
  bool service = false, quick = false;
  flags::FlagSet fs("printers");
  fs.StringVar(config_dir, "config-dir", "",
               "config directory (default: per-user; --service for the machine-wide one)");
  fs.BoolVar(service, "service", false, "read the machine-wide config the service uses");
  fs.BoolVar(quick, "quick", false, "just the list: no driver, no IPP, no SNMP");
  Result<std::vector<std::string>> rest = fs.Parse(args);
  // Help comes back as an error here too and goes to the caller; unlike IppPocCmd, this command
  // does not exit by itself.
  if (!rest) return rest.error();

  std::filesystem::path dir;
  // An explicit folder wins over --service, and the per-user folder is used only when neither is
  // given.
  if (!config_dir.empty()) {
    // Going through char8_t makes the path read the bytes as UTF-8; plain char would mean the
    // active code page on Windows.
    dir = std::filesystem::path(std::u8string(config_dir.begin(), config_dir.end()));
  } else if (service) {
    dir = serviceDir();
  } else {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return d.error();
    dir = *d;
  }
  Result<std::shared_ptr<config::File>> cfg = config::Load(dir);
  if (!cfg) return cfg.error();
  // Must come before SNMPSettings() below, so that the report shows the values from this
  // configuration instead of the defaults.
  print::applyPrintingSettings(**cfg);

  std::u8string cfg_path = (dir / "config.json").u8string();
  std::string out = fmt::format("config     {}\n", std::string(cfg_path.begin(), cfg_path.end()));
  out += fmt::format("user       {}\n", currentUser());
  std::string sumatra = print::sumatra();
  out += sumatra.empty() ? "sumatra    NOT FOUND — copies, duplex, colour and paper size will be ignored\n"
                         : fmt::format("sumatra    {}\n", sumatra);
  print::SNMP s = print::SNMPSettings();
  out += fmt::format("snmp       enabled={} community={} port={} timeout={}s retries={}\n", s.Enabled,
                     quoteText(s.Community), s.Port, s.TimeoutSeconds, s.Retries);
  // No value means that nothing has been decided, which differs from an empty map: that one prints
  // "0 shared".
  std::optional<std::map<std::string, bool>> shared = (*cfg)->SharedPrinters();
  if (shared) {
    int n = 0;
    // Entries may be false, so the size of the map would be wrong: one true and one false count as
    // 1.
    for (const auto& [name, on] : *shared) n += on ? 1 : 0;
    out += fmt::format("shared     {} shared with the Tarnel\n\n", n);
  } else {
    out +=
        "shared     (nothing decided yet: the Tarnel's published ones will be seeded on the first "
        "config)\n\n";
  }
  // Sent before the queues are listed, so the settings are on screen while slow printers are still
  // being asked.
  PrintOut(out);

  // The quick list asks for no capabilities, and the loop below therefore leaves out every line
  // built from them.
  std::vector<print::Info> queues = quick ? print::Enumerate() : print::EnumerateWithCaps();
  if (queues.empty()) {
    PrintOut(
        "NO PRINTERS.\n"
        "As a service this is normal and it is the trap: LocalSystem does not\n"
        "have the printers somebody installed for their own account. Install\n"
        "them for all users, or run the service as an account that has them.\n");
    // Having no queues is a valid answer and not a failure, so the status stays 0.
    return {};
  }
  for (const print::Info& q : queues) {
    // The star marks the default queue; a space keeps the other names in the same column.
    out = fmt::format("{} {}  [{}]\n", q.Default ? "*" : " ", q.Name, q.Kind);
    if (!quick) {
      const print::Caps& c = q.Capabilities;
      out += fmt::format("    can      color={} duplex={} a3={} pin={}\n", yesNo(c.Color), yesNo(c.Duplex),
                         yesNo(c.A3), yesNo(c.Pin));
      out += fmt::format("    what     model={} driver={} source={}\n", quoteText(c.Model),
                         quoteText(c.Driver), OrDash(c.Source));
      out += fmt::format("    where    uri={}\n", OrDash(c.URI));
      out += fmt::format("    ask      {}\n", probed(c));
      out += fmt::format("    identity {}\n", identityOf(c));
      // The line appears only when the driver names such an option. It says nothing about pin
      // above, which comes from its own field.
      if (!c.SecurePrint.empty())
        out += fmt::format("    secure   driver option {} (not enough to send a PIN: only IPP is)\n",
                           quoteText(c.SecurePrint));
    }
    PrintOut(out);
  }
  return {};
}

}  // namespace tarnel::cmd
