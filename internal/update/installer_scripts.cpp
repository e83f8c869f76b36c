// The command lines and the watcher script of the window's install, built as
// text on every platform so that they can be checked anywhere.
#include <fmt/format.h>

#include "internal/update/installer.hpp"

namespace tarnel::update {

std::vector<std::string> msiexecArgs(std::string_view installer) {
  std::string log = std::string(installer) + ".log";
  return {"/i", std::string(installer), "/passive", "/norestart", "/l*v", log};
}

std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\'') {
      out += '\'';
      continue;
    }
    // U+2018 to U+201B, the typographic single quotation marks: E2 80 98..9B.
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && s[i + 2] >= '\x98' &&
        s[i + 2] <= '\x9B') {
      std::string_view mark = s.substr(i, 3);
      out += s.substr(i + 1, 2);
      out += mark;
      i += 2;
    }
  }
  out += "'";
  return out;
}

std::string windowsWatcherScript(std::string_view exe, uint32_t installer_pid) {
  return fmt::format(
      "$exe = {0}\n"
      "$before = $null\n"
      "if (Test-Path -LiteralPath $exe) {{ $before = (Get-Item -LiteralPath $exe).LastWriteTimeUtc }}\n"
      "try {{ Wait-Process -Id {1} -ErrorAction Stop }} catch {{ }}\n"
      "$deadline = (Get-Date).AddSeconds(600)\n"
      "while ((Get-Date) -lt $deadline) {{\n"
      "  if (Test-Path -LiteralPath $exe) {{\n"
      "    if ((Get-Item -LiteralPath $exe).LastWriteTimeUtc -ne $before) {{ break }}\n"
      "  }}\n"
      "  Start-Sleep -Seconds 2\n"
      "}}\n"
      "Start-Sleep -Seconds 3\n"
      // Start-Process takes -FilePath as a wildcard: a program in a folder
      // with brackets would start a namesake's program, or none.
      "if (Test-Path -LiteralPath $exe) {{ Invoke-Item -LiteralPath $exe }}\n",
      psQuote(exe), installer_pid);
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace tarnel::update
