#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/platform/console.hpp"

namespace tarnel::cmd {

namespace {

constexpr std::string_view kLinkScheme = "morviktarnel:";

// One line per command word. A null entry point answers "not available in
// this build" until the subsystem behind the command is built.
constexpr std::array kCommands = {
    Command{"run", WindowCmd, ErrorLine::Prefixed, true},
    Command{"send-to", WindowCmd, ErrorLine::Prefixed},
    Command{"connect", ConnectCmd, ErrorLine::Bare},
    Command{"doctor", DoctorCmd, ErrorLine::Bare},
    Command{"folders", FoldersCmd, ErrorLine::Bare},
    Command{"send", SendCmd, ErrorLine::Bare},
    Command{"printers", PrintersCmd, ErrorLine::Bare},
    Command{"install-printer", InstallPrinterCmd, ErrorLine::Prefixed},
    Command{"fix-queue", FixQueueCmd, ErrorLine::Prefixed},
    Command{"fleet", FleetCmd, ErrorLine::Prefixed},
    Command{"ipp-poc", IppPocCmd, ErrorLine::None},
    Command{"service", ServiceCmd, ErrorLine::Bare},
    Command{"update-apply", UpdateApplyCmd, ErrorLine::Prefixed},
    Command{"version", VersionCmd, ErrorLine::None},
};

// Only the second argument selects the headless run: `run --debug --headless`
// is the window.
constexpr Command kHeadless{"run", HeadlessCmd, ErrorLine::Prefixed};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

void printLine(std::string_view text, std::FILE* to = stderr) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

bool asksForHelp(std::string_view arg) {
  return arg == "help" || arg == "-h" || arg == "--help" || arg == "-help";
}

// The options the window's `run` knows; anything else that looks like an
// option is named rather than left to a window that would ignore it. Links
// and file paths (not starting with "-") pass.
std::string_view unknownWindowOption(const Args& rest) {
  static constexpr std::array<std::string_view, 4> kKnown = {"autostart", "show", "debug", "headless"};
  for (const std::string& arg : rest) {
    if (arg.size() < 2 || arg[0] != '-') continue;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (std::ranges::find(kKnown, name) == kKnown.end()) return arg;
  }
  return {};
}

}  // namespace

std::span<const Command> Commands() {
  return kCommands;
}

Args Normalise(Args args) {
  if (!args.empty() && args.front().starts_with("-psn_")) args.erase(args.begin());
  if (args.empty() || startsWithFold(args.front(), kLinkScheme)) args.insert(args.begin(), "run");
  return args;
}

int Dispatch(const Args& args) {
  // The window (run, send-to) stays off the console it may have been started
  // from: a console that closes would end it. It takes the console only to
  // say why it could not start.
  bool headless = args.size() > 1 && args[0] == "run" && (args[1] == "--headless" || args[1] == "-headless");
  bool window = !args.empty() && (args[0] == "send-to" || (args[0] == "run" && !headless));
  if (!window) platform::AttachParentConsole();

  // Asked for, the usage is the answer: standard output and success.
  if (!args.empty() && asksForHelp(args[0])) {
    printLine(UsageText(), stdout);
    return 0;
  }

  const Command* cmd = nullptr;
  Args rest;
  if (!args.empty()) {
    if (args[0] == "run" && args.size() > 1 && (args[1] == "--headless" || args[1] == "-headless")) {
      cmd = &kHeadless;
      rest.assign(args.begin() + 2, args.end());
    } else {
      auto it = std::ranges::find(kCommands, args[0], &Command::name);
      if (it != kCommands.end()) {
        cmd = &*it;
        rest.assign(args.begin() + 1, args.end());
      }
    }
  }
  if (cmd == nullptr) {
    printLine(UsageText());
    return 2;
  }

  std::string name(cmd->name);
  if (cmd->name == "run" && cmd != &kHeadless) {
    if (std::string_view bad = unknownWindowOption(rest); !bad.empty()) {
      // Worded and ended as the headless run's option parser does.
      std::string text =
          "run: flag provided but not defined: -" + std::string(bad.substr(bad[1] == '-' ? 2 : 1));
      if (window) platform::AttachParentConsole();
      printLine(text);
      if (cmd->box) platform::FatalBox(text);
      return 1;
    }
  }
  if (cmd->run == nullptr) {
    std::string text = name + ": not available in this build";
    if (window) platform::AttachParentConsole();
    printLine(text);
    if (cmd->box) platform::FatalBox(text);
    return 1;
  }
  Error err = cmd->run(rest);
  if (!err) return 0;
  if (window) platform::AttachParentConsole();
  switch (cmd->line) {
    case ErrorLine::Prefixed:
      printLine(name + ": " + err.Text());
      break;
    case ErrorLine::Bare:
      printLine(err.Text());
      break;
    case ErrorLine::None:
      break;
  }
  if (cmd->box) platform::FatalBox(err.Text());
  return 1;
}

}  // namespace tarnel::cmd
