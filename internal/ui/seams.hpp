// What the UI service needs of the window shell and of the Windows service
// control, as narrow seams: each shell (the desktop window, the tests) gives
// its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::ui {

// The desktop shell: dialogs, the clipboard, the default browser, the main
// window and quitting.
class Shell {
 public:
  virtual ~Shell() = default;

  struct Pick {
    std::string Title{};
    bool Folders = false;  // folders can be chosen (else files)
    bool CanCreateFolders = true;
  };
  // One path, or "" when the person cancelled; owned by the main window.
  virtual Result<std::string> PickOne(const Pick& pick) = 0;
  // Opens an address (https://…, file://…) with the computer's default program.
  virtual Error OpenURL(const std::string& url) = 0;
  // Opens a file with the application the computer uses for its kind.
  virtual Error OpenFile(const std::string& path) = 0;
  virtual Error SetClipboard(const std::string& text) = 0;

  struct Question {
    std::string Title{};
    std::string Message{};
    std::vector<std::string> Buttons{};  // in the order shown
    std::string Default{};               // the button Enter presses
    std::string Cancel{};                // the button Escape presses
  };
  // Shows the box on the shell's own thread, owned by no window, and returns
  // at once; answer is called once with the button pressed ("" when the box
  // was closed).
  virtual void Ask(const Question& q, std::function<void(const std::string& button)> answer) = 0;
  // Shows the main window and gives it the focus.
  virtual void ShowWindow() = 0;
  // Ends the application on the shell's thread and waits until that has run.
  virtual void Quit() = 0;
};

// The Windows service as the window sees it, JSON keys in this order.
struct ServiceState {
  bool Supported = true;
  bool Installed = false;
  bool Running = false;
  std::string Dir{};
  std::string Error{};                    // omitted when empty
  std::optional<json::Ordered> Status{};  // the service's published status; omitted when absent
  bool Stale = false;

  json::Ordered ToJson() const;
};

// The person declined the elevation prompt: the service module's own error,
// so that its refusals read the same here.
inline const Error& ErrElevationDeclined = svc::ErrPasswordNotGiven;
// Any other failure of an elevated run, wrapped with its detail.
inline const Error& ErrNoAdminRights = svc::ErrNoElevation;

// Installing, controlling and asking about the Windows service, each elevated
// run bound to ctx.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual ServiceState Query() = 0;
  // Pairs and starts the service with code; the code is handed over in a
  // file, never on a command line. name and tarnel may be empty.
  virtual Error Install(const Context& ctx, const std::string& code, const std::string& name,
                        const std::string& tarnel) = 0;
  // "start", "stop" or "uninstall", elevated.
  virtual Error Control(const Context& ctx, const std::string& verb) = 0;
  // This program, elevated, with args.
  virtual Error RunElevated(const Context& ctx, const std::vector<std::string>& args) = 0;
};

// The machine's own service, through internal/svc (folder empty: its default).
std::shared_ptr<ServiceControl> SystemServiceControl(std::filesystem::path folder = {});

}  // namespace tarnel::ui
