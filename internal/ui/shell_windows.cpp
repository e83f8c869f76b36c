// The Windows desktop: the WebView2 runtime's SDK is not part of this build,
// so the window reports that it cannot open rather than pretending to.
#include "internal/ui/host_shell.hpp"

namespace tarnel::ui {

bool HaveDisplay() {
  return true;
}

Result<std::shared_ptr<DesktopShell>> NewDesktopShell() {
  return Fail(
      NewError("the window needs the WebView2 SDK, which this build does not have; use run --headless"));
}

}  // namespace tarnel::ui
