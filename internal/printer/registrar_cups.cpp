// The registrar of a CUPS print system: each virtual queue a raw CUPS queue
// whose device is the queue's address, so that what is printed to it reaches
// the loopback server unchanged. Without a running cupsd nothing is
// registered, and every queue says so.
#include <chrono>

#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/printer/registrar.hpp"

namespace tarnel::printer {

namespace {

// Applies to each command, not to a whole operation: Register runs lpstat and then lpadmin, so it
// can take up to 60 seconds.
constexpr auto kDeadline = std::chrono::seconds(30);

inline const Error ErrNoCups =
    NewError("printer: no print system runs on this computer (cupsd), so the queue is not registered");

// Callers check twice: an empty Result carries an error from running the program, while a program
// that ran and failed shows only in Success() and its output.
Result<proc::Output> tool(const Context& ctx, const std::string& program, std::vector<std::string> args) {
  auto [run_ctx, cancel] = WithTimeout(ctx, kDeadline);
  // The texts are read: they must not come translated.
  Result<proc::Output> out = proc::Run(
      run_ctx, {.program = program, .args = std::move(args), .env = {{"LC_ALL", "C"}, {"LANG", "C"}}});
  cancel();
  return out;
}

// Any failure to ask counts as not running. The answer "scheduler is not running" does not contain
// the searched text, so it gives false.
bool cupsRuns(const Context& ctx) {
  Result<proc::Output> out = tool(ctx, "lpstat", {"-r"});
  return out && out->Success() && out->output.find("scheduler is running") != std::string::npos;
}

class cupsRegistrar final : public Registrar {
 public:
  Error Register(const Context& ctx, const std::string& name, const std::string& label,
                 const std::string& uri) override {
    if (!cupsRuns(ctx)) return ErrNoCups;
    // lpadmin -p creates the queue or modifies one of that name, so registering again updates the
    // address. -E must follow -p: there it enables the queue and accepts jobs, while ahead of it
    // it would ask for encryption.
    Result<proc::Output> out = tool(ctx, "lpadmin", {"-p", name, "-v", uri, "-D", label, "-E"});
    if (!out) return Errorf("lpadmin: %w", out.error());
    if (!out->Success()) return Errorf("lpadmin: %s", strutil::TrimSpace(out->output));
    return {};
  }

  Result<std::string> RegisteredURI(const Context& ctx, const std::string& name) override {
    Result<proc::Output> out = tool(ctx, "lpstat", {"-v", name});
    // A failed query reads the same as an absent printer: an empty address, never an error.
    if (!out || !out->Success()) return std::string();
    // "device for MORVIK_Tarnel: ipp://127.0.0.1:63100/ipp/print"
    for (const std::string& line : strutil::Split(out->output, "\n")) {
      std::string_view rest = strutil::TrimSpace(line);
      if (!rest.starts_with("device for ")) continue;
      auto cut = strutil::Cut(rest.substr(11), ": ");
      if (cut && cut->first == name) return std::string(strutil::TrimSpace(cut->second));
    }
    return std::string();
  }

  Error Unregister(const Context& ctx, const std::string& name) override {
    // With no scheduler, success means only that no removal was tried.
    if (!cupsRuns(ctx)) return {};
    Result<proc::Output> out = tool(ctx, "lpadmin", {"-x", name});
    if (!out) return Errorf("lpadmin -x: %w", out.error());
    // An already absent queue counts as removed, so repeating the call succeeds.
    if (out->Success() || out->output.find("does not exist") != std::string::npos) return {};
    return Errorf("lpadmin -x: %s", strutil::TrimSpace(out->output));
  }
};

}  // namespace

std::shared_ptr<Registrar> NewCupsRegistrar() {
  return std::make_shared<cupsRegistrar>();
}

std::vector<std::string> CupsPhysicalPrinters(const Context& ctx) {
  std::vector<std::string> names;
  Result<proc::Output> out = tool(ctx, "lpstat", {"-e"});
  if (!out || !out->Success()) return names;
  for (const std::string& line : strutil::Split(out->output, "\n")) {
    std::string_view name = strutil::TrimSpace(line);
    // The prefix match also drops per-queue names such as "MORVIK_Tarnel_x", in either spelling
    // and any letter case.
    if (name.empty() || strutil::HasPrefixFold(name, "MORVIK_Tarnel") ||
        strutil::HasPrefixFold(name, "MORVIK Tarnel"))
      continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace tarnel::printer
