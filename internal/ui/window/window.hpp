// The Linux window as a module of its own, tarnel-local-window.so beside the
// program, loaded at run time by the window mode alone: the WebKitGTK window,
// the tray indicator, libnotify's notifications and the GTK dialogs. The
// headless run, the service and the commands then map none of the toolkit's
// libraries, and meet none of the threads they start at load.
//
// The program and the module meet only here, in standard types: the module
// carries none of the program's own code (no second copy of its libraries,
// no symbol to clash), the program none of the toolkit. Both sides are built
// together by the same compiler; a module of another build is refused.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnel::ui::window {

// Raised with every change to what this header declares.
inline constexpr int kInterface = 1;
// The module's file name, in the program's folder.
inline constexpr char kFileName[] = "tarnel-local-window.so";
// The module's one exported symbol, of type Open.
inline constexpr char kEntry[] = "tarnel_window_open";

// The window's opening size on a screen whose work area (the screen less its
// task bars and panels) is work: as asked where it fits, else the work area,
// even under the window's minimum, so that a small screen shows it whole.
struct WindowSize {
  int Width = 0, Height = 0;
};
inline WindowSize FitToWorkArea(WindowSize want, WindowSize work) {
  auto fit = [](int w, int area) { return area > 0 && w > area ? area : w; };
  return {fit(want.Width, work.Width), fit(want.Height, work.Height)};
}

struct Window {
  std::string Title{};
  int Width = 0, Height = 0, MinWidth = 0, MinHeight = 0;
  std::string URL{};
  std::string IconPNG{};  // the window's icon; none when empty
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
struct Pick {
  std::string Title{};
  bool Folders = false;  // folders can be chosen (else files)
  bool CanCreateFolders = true;
  std::string Cancel{}, Accept{};  // the buttons' labels
};
struct Question {
  std::string Title{};
  std::string Message{};
  std::vector<std::string> Buttons{};  // in the order shown
  std::string Default{};               // the button Enter presses
  std::string Cancel{};                // the button Escape presses
};

// The desktop as the module gives it. GTK lives on the thread that runs
// RunLoop; the other calls may come from any thread. A text result is what
// failed, empty when it did not.
class Module {
 public:
  virtual ~Module() = default;
  // The window is made hidden; closing it hides it.
  virtual std::string CreateWindow(const Window& w) = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual bool WindowExists() = 0;
  virtual bool WindowVisible() = 0;
  virtual std::string CreateTray(const Tray& t) = 0;
  // New labels and flags for the same items, and the tooltip.
  virtual void UpdateTray(const std::string& tooltip, const std::vector<MenuItem>& items) = 0;
  // Runs the application's loop until Quit or SIGTERM/SIGINT.
  virtual void RunLoop() = 0;
  virtual void Quit() = 0;
  // One notification; one that cannot be shown is dropped.
  virtual void Notify(const std::string& id, const std::string& title, const std::string& body) = 0;
  // The path picked, "" when cancelled.
  virtual std::string PickOne(const Pick& pick) = 0;
  virtual std::string OpenURI(const std::string& uri) = 0;
  // The file:// address of a local path, "" when it is not one.
  virtual std::string FileURI(const std::string& path) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  // answer is called once, on the GTK thread.
  virtual void Ask(const Question& q, std::function<void(const std::string& button)> answer) = 0;
};

// Opens the display and makes the module's desktop, its notifications sent
// in app_name; null with *error set when it cannot (another interface, no
// display).
using Open = Module* (*)(int interface, const char* app_name, std::string* error);

}  // namespace tarnel::ui::window
