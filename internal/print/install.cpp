/*
 * Turns an install spec into a printer queue by way of pnputil and one generated PowerShell
 * script. InstallPrinter has the spec checked first, unpacks the driver package, if one is named,
 * into a temporary folder and hands its .inf to the driver store, then runs the script and looks
 * for its closing OK. That order matters, since the script names the driver and expects to find it
 * in the store. The option functions map JSON values to cmdlet arguments and drop what they cannot
 * map. The one mutable state shared between calls is the pnputil replacement, kept under a mutex.
 */
#include "internal/print/install.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/powershell.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace tarnel::print {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
// before it.
bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string fmt_v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a, b, c, d);
  return buf;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups (the
// first of equal ones) as "::", and an IPv4-mapped address as the IPv4 one.
std::string formatIPv6(const std::array<unsigned char, 16>& b) {
  // Mapped means ten zero bytes followed by ff ff; the last four bytes then hold the IPv4 address.
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return fmt_v4(b[12], b[13], b[14], b[15]);
  std::array<unsigned, 8> g{};
  // Each group is two bytes in network order: 0x0d and 0xb8 give 0xdb8, printed without its
  // leading zero.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the first of equal runs, and a lone zero group is left to print as "0".
    // For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both have length 2, so best stays 2 and the
    // text becomes 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own ++i accounts for the last group of it.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, and at the start none is wanted.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace

// ---- addresses ----------------------------------------------------------

bool validIP(std::string_view text) {
  // Surrounding blanks are trimmed first; the rest must print back as written.
  std::string s(strutil::TrimSpace(text));
  std::array<unsigned char, 16> b{};
  // A colon decides the family. Parsing alone is not enough: inet_pton stops at a NUL inside the
  // text, while the comparison with the whole of s does not, so such a text fails.
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), b.data()) != 1) return false;
    return fmt_v4(b[0], b[1], b[2], b[3]) == s;
  }
  if (::inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return false;
  return formatIPv6(b) == s;
}

bool validHost(std::string_view text) {
  if (validIP(text)) return true;
  std::string_view s = strutil::TrimSpace(text);
  // The length is taken after trimming, in bytes. A trailing dot, the fully qualified form, is
  // refused as well.
  if (s.empty() || s.size() > 191 || s.back() == '.') return false;
  for (const std::string& label : strutil::Split(s, ".")) {
    // The empty test has to come first, because front() and back() are undefined on an empty
    // string.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLabelChar(c)) return false;
    }
  }
  return true;
}

bool IsHostName(std::string_view text) {
  return validHost(text) && !validIP(text);
}

// ---- the install spec ------------------------------------------------------

Error InstallSpec::check() const {
  if (!validHost(Host)) return Errorf("%w: %q is not an IP address or a host name", ErrInstallRefused, Host);
  std::string_view queue = strutil::TrimSpace(Queue);
  // An empty driver name passes the checks below, as it selects a driverless queue; an empty queue
  // name does not. The 120 is counted in bytes of the trimmed name.
  if (queue.empty() || queue.size() > 120 || hasLineBreakOrNul(queue))
    return Errorf("%w: bad queue name", ErrInstallRefused);
  if (hasLineBreakOrNul(Driver)) return Errorf("%w: bad driver name", ErrInstallRefused);
  return {};
}

json::Ordered InstallSpec::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["Queue"] = Queue;
  o["Host"] = Host;
  o["Location"] = Location;
  o["Driver"] = Driver;
  o["Inf"] = Inf;
  o["Package"] = Package;
  o["PackageSHA256"] = PackageSHA256;
  if (Options.empty()) {
    o["Options"] = nullptr;
  } else {
    json::Ordered opts = json::Ordered::object();
    for (const auto& [k, v] : Options) opts[k] = json::ToOrdered(v);
    o["Options"] = std::move(opts);
  }
  return o;
}

Result<InstallSpec> InstallSpec::FromJson(const json::Value& v) {
  InstallSpec s;
  if (Error e = json::ExpectObject(v)) return Fail(e);
  // Pairs each key with a pointer to its member of s, so one loop reads all the text fields and
  // stops at the first that fails. The first entry spells out std::pair so that the type of the
  // braced rest is known.
  for (auto [key, field] : {std::pair{"Queue", &s.Queue},
                            {"Host", &s.Host},
                            {"Location", &s.Location},
                            {"Driver", &s.Driver},
                            {"Inf", &s.Inf},
                            {"Package", &s.Package},
                            {"PackageSHA256", &s.PackageSHA256}}) {
    if (Error e = json::Get(v, key, *field)) return Fail(e);
  }
  if (Error e = json::Get(v, "Options", s.Options)) return Fail(e);
  return s;
}

// ---- options ------------------------------------------------------------

std::string plainText(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) {
    double f = value.get<double>();
    // Has to come before the digit search: "inf" and "nan" print without an 'e', so there would be
    // no exponent to cut out below.
    if (!std::isfinite(f)) return f > 0 ? "+Inf" : (f < 0 ? "-Inf" : "NaN");
    // The shortest digits that read back as the same number, then Go's %v
    // choice between plain and exponent form (exponent below -4 or from 6 on).
    char buf[64];
    // Seventeen significant digits bring back every finite double, so the loop ends by its break.
    int prec = 1;
    for (; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*e", prec - 1, f);
      if (std::strtod(buf, nullptr) == f) break;
    }
    std::string e(buf);
    size_t epos = e.find('e');
    int exp = std::atoi(e.c_str() + epos + 1);
    if (exp < -4 || exp >= 6) {
      std::string mant = e.substr(0, epos);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      return mant + eb;
    }
    // Turns significant digits into decimals. 0.25 needs prec 2 and has exp -1, giving 2 decimals
    // and "0.25"; 600 needs prec 1 and has exp 2, where the max lifts -2 to 0 and gives "600".
    // With exp at least -4 there are at most 20 decimals, well within buf.
    int decimals = std::max(0, prec - 1 - exp);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, f);
    return buf;
  }
  // As a vendor property, neither this text nor a dumped array or object gets through, since
  // vendorValue refuses the angle brackets, square brackets and braces.
  if (value.is_null()) return "<nil>";
  return value.dump();
}

std::string duplexMode(const json::Value& value) {
  if (value.is_null()) return "";
  // The comparison is exact, so "Long" gives the empty string, which makes windowsInstallScript
  // write no duplex line and leave the queue's mode alone.
  std::string v = plainText(value);
  if (v == "long") return "TwoSidedLongEdge";
  if (v == "short") return "TwoSidedShortEdge";
  if (v == "one") return "OneSided";
  return "";
}

// The second half tells "no colour wanted" from "nothing said": {false, true} switches colour off,
// {false, false} leaves it alone. The text "1" counts, the number 1 does not.
std::pair<bool, bool> colourOf(const json::Value& value) {
  if (value.is_boolean()) return {value.get<bool>(), true};
  if (!value.is_string()) return {false, false};
  std::string v = strutil::ToLower(value.get<std::string>());
  if (v == "1" || v == "yes" || v == "true") return {true, true};
  if (v == "0" || v == "no" || v == "false") return {false, true};
  return {false, false};
}

namespace {

bool vendorKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(k[0])) return false;
  // The first character is checked above to be a letter, so a name cannot begin with "-" or a
  // digit; k is not empty here, which substr(1) relies on.
  for (char c : k.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

bool vendorValue(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives a reference into the map, or to a shared null value when the key is absent, so callers
// need no separate test. The map has to outlive the reference.
const json::Value& option(const std::map<std::string, json::Value>& options, const char* key) {
  static const json::Value none;
  auto it = options.find(key);
  return it == options.end() ? none : it->second;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> vendorOptions(
    const std::map<std::string, json::Value>& options) {
  // The map is ordered by key in byte order already.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : options) {
    // Duplex and colour have cmdlet parameters of their own in the script. A key or value that
    // does not fit is dropped without an error, and the remaining options still go through.
    if (k == "duplex" || k == "colour" || !vendorKey(k)) continue;
    std::string text = plainText(v);
    if (vendorValue(text)) out.emplace_back(k, std::move(text));
  }
  return out;
}

// ---- the script ---------------------------------------------------------

std::string ippAddress(std::string_view host) {
  std::string h(host);
  // A bare IPv6 address would read as a port; the URL form brackets it.
  if (h.find(':') != std::string::npos && !h.starts_with("[")) h = "[" + h + "]";
  return "http://" + h + ":631/ipp/print";
}

// Builds the script line by line; nothing is run here. Texts from the spec enter through Literal,
// while the duplex mode is one of three fixed words. Steps are ordered so that each finds what it
// names: driver, port, queue, then the queue's settings.
std::string windowsInstallScript(const InstallSpec& spec) {
  const std::string Q = Literal(spec.Queue);
  const std::string P = Literal("IP_" + spec.Host);
  const std::string H = Literal(spec.Host);
  const std::string D = Literal(spec.Driver);
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  // The print cmdlets read -Name and -PrinterName as wildcard patterns: a
  // queue called "Planta [2]" or "Oficina*" would reach other queues. The
  // queue and its port are picked by exact name, and the settings go to the
  // queue object itself.
  const std::string pick = "@(Get-Printer | Where-Object { $_.Name -eq " + Q + " })";
  // Makes a cmdlet's non-terminating error end the script, so that OK is not written after a
  // failed step.
  line("$ErrorActionPreference = 'Stop'");
  // Taken before anything is added. The @( ) makes the result an array even for no queue or a
  // single one, so that Count and [0] work.
  line("$existing = " + pick);
  if (!spec.Driver.empty()) {
    line("Add-PrinterDriver -Name " + D);
    // The port name is derived from the host, so a later install for the same host finds the port
    // and does not add it twice.
    line("if (-not (Get-PrinterPort | Where-Object { $_.Name -eq " + P + " })) { Add-PrinterPort -Name " + P +
         " -PrinterHostAddress " + H + " }");
    // A queue that is already there is moved to the new driver and port instead of being added
    // again under the same name.
    line("if ($existing.Count -gt 0) { $existing | Set-Printer -DriverName " + D + " -PortName " + P +
         " } else { Add-Printer -Name " + Q + " -DriverName " + D + " -PortName " + P + " }");
  } else {
    line("if ($existing.Count -eq 0) { Add-Printer -Name " + Q + " -IppURL " +
         Literal(ippAddress(spec.Host)) + " }");
  }
  // Asked again, because $existing was filled before Add-Printer ran and would lack a new queue.
  line("$p = " + pick);
  // The settings below use $p[0], which this line makes the one match.
  line("if ($p.Count -ne 1) { throw 'no queue has that exact name' }");
  std::string_view location = strutil::TrimSpace(spec.Location);
  if (!location.empty()) line("$p | Set-Printer -Location " + Literal(location));
  if (std::string m = duplexMode(option(spec.Options, "duplex")); !m.empty())
    line("Set-PrintConfiguration -PrinterObject $p[0] -DuplexingMode " + m);
  if (auto [colour, set] = colourOf(option(spec.Options, "colour")); set)
    line(std::string("Set-PrintConfiguration -PrinterObject $p[0]") +
         (colour ? " -Color $true" : " -Color $false"));
  for (const auto& [n, v] : vendorOptions(spec.Options)) {
    // The try goes with the Stop preference: a property that the driver does not know raises an
    // error, which is swallowed so that the install goes on. The duplex and colour lines have no
    // such cover and do end the script.
    line("try { Set-PrinterProperty -PrinterObject $p[0] -PropertyName " + Literal(n) + " -Value " +
         Literal(v) + " } catch {}");
  }
  line("Write-Output 'OK'");
  return s;
}

// ---- queue names --------------------------------------------------------

std::string CupsQueueName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, char>, 14> kAccents = {{
      {"á", 'a'},
      {"é", 'e'},
      {"í", 'i'},
      {"ó", 'o'},
      {"ú", 'u'},
      {"ñ", 'n'},
      {"ü", 'u'},
      {"Á", 'A'},
      {"É", 'E'},
      {"Í", 'I'},
      {"Ó", 'O'},
      {"Ú", 'U'},
      {"Ñ", 'N'},
      {"Ü", 'U'},
  }};
  std::string plain;
  // Compares bytes, as an accented letter takes two in UTF-8: on a match i moves past both and one
  // ASCII letter is added. Without this pass "Ñandú" would lose its accented letters to "_".
  for (size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kAccents) {
      if (name.substr(i).starts_with(from)) {
        plain += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += name[i++];
  }
  std::string out;
  bool in_run = false;
  for (char c : plain) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out += c;
    } else if (!in_run) {
      out += '_';  // one "_" for the whole run
    }
    // A "_" from the name itself counts as kept and ends the run, so "a _b" becomes "a__b". "Ñandú
    // (2)" becomes "Nandu_2_" here and "Nandu_2" after the trim.
    in_run = !keep;
  }
  std::string_view t = strutil::Trim(out, "_");
  // Only ASCII is left by now, so the cut cannot split a character.
  std::string cut(t.substr(0, 100));
  return cut.empty() ? "Printer" : cut;
}

// ---- the driver store ---------------------------------------------------

namespace {

std::mutex pnputil_mu;
PnputilFunc pnputil_override;

Result<PnputilRun> pnputil(const Context& ctx, const fs::path& inf) {
  PnputilFunc run;
  {
    // The function is copied under the lock and run outside it, so a long pnputil run does not
    // block SetPnputil or another install.
    std::lock_guard lock(pnputil_mu);
    run = pnputil_override;
  }
  return run ? run(ctx, inf) : detail::runPnputil(ctx, inf);
}

}  // namespace

void SetPnputil(PnputilFunc run) {
  std::lock_guard lock(pnputil_mu);
  pnputil_override = std::move(run);
}

bool pnputilSucceeded(int exit_code) {
  return exit_code == 0 || exit_code == 259 || exit_code == 3010;
}

Result<fs::path> detail::makeTempDir(std::string_view prefix) {
  std::error_code ec;
  // The error_code form reports a missing temporary folder as an Error where the other overload
  // would throw.
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail(NewError("temporary folder: " + ec.message()));
  return fsutil::MakeUniqueDir(base, prefix);
}

// ---- the installation ---------------------------------------------------

Error InstallPrinter(const Context& ctx, const InstallSpec& spec) {
  if (Error e = spec.check()) return e;
  // One deadline is shared by pnputil and the script, so time spent on the first is gone for the
  // second. The unpacking takes no context and is not cut short by it.
  auto [run_ctx, cancel] = WithTimeout(ctx, 10min);
  // Runs on every way out, early returns included: the unpacked driver files go first, then the
  // context is cancelled. The error_code keeps a failed removal from throwing out of the
  // destructor.
  struct Cleanup {
    fs::path dir;
    std::function<void()> cancel;
    ~Cleanup() {
      if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
      cancel();
    }
  } cleanup{{}, cancel};

  if (!spec.Package.empty()) {
    Result<fs::path> dir = detail::makeTempDir("tarnel-local-driver-");
    if (!dir) return dir.error();
    // Set before unpacking, so that a package refused halfway leaves no files behind.
    cleanup.dir = *dir;
    Result<fs::path> inf = unzipInto(fsutil::FromUtf8(spec.Package), *dir, spec.Inf);
    if (!inf) return inf.error();
    Result<PnputilRun> run = pnputil(run_ctx, *inf);
    if (!run) return Errorf("print: pnputil: %w: %s", run.error(), "");
    if (!pnputilSucceeded(run->Exit)) {
      return Errorf("print: pnputil: %w: %s", Errorf("exit status %d", run->Exit),
                    strutil::TrimSpace(run->Output));
    }
  }

  PsResult r = ps(run_ctx, windowsInstallScript(spec));
  std::string out(strutil::TrimSpace(r.Out));
  if (r.Failure) return Errorf("print: installing %s: %v: %s", spec.Queue, r.Failure, r.Text());
  // Compares only the end of the output, so text printed by the cmdlets before the OK does no
  // harm.
  if (!out.ends_with("OK"))
    return Errorf("print: installing %s: %v: %s", spec.Queue, NewError("unexpected answer"), r.Text());
  return {};
}

}  // namespace tarnel::print
