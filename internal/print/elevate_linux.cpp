// No UAC here: the program runs as an ordinary child of this process, and
// TARNEL_ELEVATE plays the prompt's other outcomes for tests.
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/proc.hpp"
#include "internal/print/install_helper.hpp"

namespace tarnel::print {

ElevateFunc Elevator(std::filesystem::path program) {
  return [program = std::move(program)](const Context& ctx, const std::vector<std::string>& args) -> Error {
    const char* mode_env = std::getenv("TARNEL_ELEVATE");
    std::string mode = mode_env != nullptr ? mode_env : "";
    if (mode == "declined") return ErrAdminDeclined;
    if (mode == "failing") return elevationFailed("", NewError("the elevation is set to fail"));
    auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
    Result<proc::Output> out = proc::Run(run_ctx, {.program = program.string(), .args = args});
    cancel();
    if (!out) return elevationFailed("", out.error());
    if (Error e = proc::ExitError(*out)) return elevationFailed(out->output, e);
    return {};
  };
}

}  // namespace tarnel::print
