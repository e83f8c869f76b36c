// Installing a printer for a person, who has no administrator rights: the
// window's process writes what to install into an exchange folder, has this
// same executable started elevated with the command install-printer, and
// reads how it went back from a result file.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/print/helper_result.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print {

// Runs this program with administrator rights and the given arguments, waits
// for it and gives no error when it ended with 0, ErrAdminDeclined when the
// person declined, another error otherwise.
using ElevateFunc = std::function<Error(const Context& ctx, const std::vector<std::string>& args)>;

// The window's hook for the executable at program, within 5 minutes. On
// Windows the UAC prompt of Start-Process -Verb RunAs. Elsewhere there is no
// prompt: the program runs as an ordinary child, and the environment variable
// TARNEL_ELEVATE set to "declined" or "failing" plays the person declining or
// the elevation failing.
ElevateFunc Elevator(std::filesystem::path program);
// "administrator rights could not be obtained: " and the output, or the
// failure's text when the output is empty.
Error elevationFailed(std::string_view output, const Error& failure);
// Whether PowerShell's output says that the person declined the prompt.
bool declinedText(std::string_view output);

// Runs one install spec through the elevated helper: the package's digest
// taken here, "spec.json" (0600) in a new exchange folder, the hook with
// install-printer --spec-file … --result-file …, then the result read back.
// The folder is gone when this returns.
Error installElevated(const Context& ctx, InstallSpec spec, const ElevateFunc& elevate);

// Lower-case hex SHA-256 of a file's content, or of what a stream yields.
Result<std::string> fileSHA256(const std::filesystem::path& path);
Result<std::string> hashReader(std::istream& in);
// No error when the file's digest is want (trimmed, any case); refusals wrap
// ErrInstallRefused.
Error sameSHA256(const std::filesystem::path& path, std::string_view want);

// The helper's work: reads the spec file and deletes it, then
// installs. The package is first copied into a folder of the helper's own
// that the person cannot write, and that copy is checked and unpacked, so
// that the file checked is the file installed.
Error installFromSpec(const std::filesystem::path& path);
// The result file, created new (never through a link, never over a file
// already there), 0644.
Error writeInstallResult(const std::filesystem::path& path, const InstallResult& result);

}  // namespace tarnel::print
