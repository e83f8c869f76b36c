#include <cstdlib>

#include "internal/autostart/autostart.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/deeplink/deeplink.hpp"

namespace tarnel::autostart::detail {

namespace {

const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

Result<std::filesystem::path> configHome() {
  if (const char* x = nonEmptyEnv("XDG_CONFIG_HOME")) return std::filesystem::path(x);
  if (const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / ".config";
  return Fail(
      NewError("autostart: the configuration folder is unknown: neither XDG_CONFIG_HOME nor HOME is set"));
}

// The program's own settings, where Windows has its key: "MORVIK/Tarnel
// Local.conf" in the configuration folder, one "name=value" a line.
Result<std::filesystem::path> settingsFile() {
  Result<std::filesystem::path> home = configHome();
  if (!home) return home;
  return *home / "MORVIK" / "Tarnel Local.conf";
}

Result<std::filesystem::path> userEntry() {
  Result<std::filesystem::path> home = configHome();
  if (!home) return home;
  return *home / "autostart" / std::string(kEntryName);
}

bool readableFile(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  return fsutil::ReadFile(p).has_value();
}

// The settings' lines without the one of name; the value of name, when there.
std::vector<std::string> settingsLines(const std::filesystem::path& file, std::optional<std::string>* value) {
  std::vector<std::string> kept;
  Result<std::string> text = fsutil::ReadFile(file);
  if (!text) return kept;
  std::string prefix = std::string(kOptOutName) + "=";
  for (const std::string& line : strutil::Split(*text, "\n")) {
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      if (value) *value = line.substr(prefix.size());
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

Error writeSettings(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  if (Error e = fsutil::MkdirAll(file.parent_path(), 0700)) return e;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return fsutil::WriteFileAtomic(file, text, {.mode = 0600});
}

}  // namespace

Error clearOptOut() {
  Result<std::filesystem::path> file = settingsFile();
  if (!file) return {};  // no folder, so no opt-out to clear
  std::optional<std::string> value;
  std::vector<std::string> lines = settingsLines(*file, &value);
  if (!value) return {};
  return writeSettings(*file, lines);
}

Error setOptOut() {
  Result<std::filesystem::path> file = settingsFile();
  if (!file) return file.error();
  std::vector<std::string> lines = settingsLines(*file, nullptr);
  lines.push_back(std::string(kOptOutName) + "=1");
  return writeSettings(*file, lines);
}

std::optional<int64_t> optOut() {
  Result<std::filesystem::path> file = settingsFile();
  if (!file) return std::nullopt;
  std::optional<std::string> value;
  settingsLines(*file, &value);
  if (!value) return std::nullopt;
  std::string_view v = strutil::TrimSpace(*value);
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  std::string s(v);
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<int64_t>(n);
}

bool userEntryExists() {
  Result<std::filesystem::path> p = userEntry();
  return p && readableFile(*p);
}

bool machineEntryExists() {
  std::string dirs = "/etc/xdg";
  if (const char* x = nonEmptyEnv("XDG_CONFIG_DIRS")) dirs = x;
  for (const std::string& d : strutil::Split(dirs, ":")) {
    if (d.empty()) continue;
    if (readableFile(std::filesystem::path(d) / "autostart" / std::string(kEntryName))) return true;
  }
  return false;
}

Error writeUserEntry(const std::filesystem::path& exe) {
  Result<std::filesystem::path> p = userEntry();
  if (!p) return p.error();
  Result<std::string> exec = deeplink::desktopExec(exe.string());
  if (!exec) return Errorf("autostart: %w", exec.error());
  // The program quoted as the link handler's entry quotes it.
  std::string program = exec->substr(0, exec->rfind(" run %u"));
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      std::string(kValueName) +
      "\n"
      "Exec=" +
      program +
      " run --autostart\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (Error e = fsutil::MkdirAll(p->parent_path(), 0755)) return e;
  return fsutil::WriteFileAtomic(*p, entry, {.mode = 0644});
}

Error deleteUserEntry() {
  Result<std::filesystem::path> p = userEntry();
  if (!p) return {};
  return fsutil::RemoveIfExists(*p);
}

}  // namespace tarnel::autostart::detail
