// What the window host needs of the desktop beyond the UI service's Shell:
// the web-view window, the tray icon and its menu, OS notifications and the
// application's loop. Each platform gives its own (shell_module_linux.cpp with the
// window module, shell_windows.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/ui/host.hpp"
#include "internal/ui/seams.hpp"
#include "internal/ui/window/window.hpp"

namespace tarnel::ui {

class DesktopShell : public Shell, public Notifier {
 public:
  struct Window {
    std::string Title{};
    int Width = 0, Height = 0, MinWidth = 0, MinHeight = 0;
    std::string URL{};
  };
  struct MenuItem {
    std::string Label{};
    bool Disabled = false;
    bool Separator = false;
    std::function<void()> OnClick{};
  };
  struct Tray {
    std::string PNG{};  // the icon's image
    std::string Tooltip{};
    std::vector<MenuItem> Items{};
    std::function<void()> OnDoubleClick{};
  };

  // The window is made hidden; closing it hides it.
  virtual Error CreateWindow(const Window& w) = 0;
  virtual void HideWindow() = 0;
  virtual bool WindowExists() = 0;
  virtual bool WindowVisible() = 0;
  virtual Error CreateTray(const Tray& t) = 0;
  // New labels and flags for the same items, and the tooltip.
  virtual void UpdateTray(const std::string& tooltip, const std::vector<MenuItem>& items) = 0;
  // Runs the application's loop until Quit.
  virtual Error RunLoop() = 0;
  // Where the shell reports what the person may not see (a page that cannot
  // be shown); nothing is logged before.
  virtual void SetLog(Logger log) { (void)log; }
};

// The window's opening size (window/window.hpp, which the Linux module shares).
using window::FitToWorkArea;
using window::WindowSize;

// Whether this session has a display a window can open on.
bool HaveDisplay();
// This platform's shell; an error when it cannot be made here.
Result<std::shared_ptr<DesktopShell>> NewDesktopShell();
#ifndef _WIN32
// The shell of the window module at module (NewDesktopShell's is the one
// beside the program).
Result<std::shared_ptr<DesktopShell>> LoadDesktopShell(const std::filesystem::path& module);
#endif

}  // namespace tarnel::ui
