// The Windows desktop's parts, shared by its files (shell_*windows.cpp) and
// their tests: the shell's windows and messages, the tray icon, the web view
// and the rules they follow. Nothing outside this module includes it.
#pragma once

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
// windows.h names CreateWindow as a macro; the shell's method of that name
// is ours.
#undef CreateWindow

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/ui/host.hpp"
#include "internal/ui/host_shell.hpp"

namespace tarnel::ui::winshell {

// The shell's own messages.
inline constexpr UINT kRunQueued = WM_APP + 1;     // to the dispatcher: run the work posted to it
inline constexpr UINT kTrayCallback = WM_APP + 2;  // to the main window: an event of the tray icon
inline constexpr UINT kTrayID = 1;
// The tray menu's command identifiers: kMenuFirst plus the item's index.
inline constexpr UINT kMenuFirst = 0x100;

// The icon of PNG bytes at size x size pixels; nullptr when they do not
// decode. The caller destroys it.
HICON iconFromPNG(const std::string& png, int size);

// Sets the window's big and small icons and its class's: the executable's
// icon resource 3 when it has one, else the drawn application icon.
void applyWindowIcons(HWND window);

// At most n UTF-16 units of text (n counting the terminating zero), cut
// where no character is split.
std::wstring fitUTF16(std::string_view utf8, size_t n);

// The notification-area icon of the main window and its menu. Lives on the
// shell's thread.
class TrayIcon {
 public:
  TrayIcon(HWND owner, const std::string& png);
  ~TrayIcon();  // takes the icon away
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Puts the icon in the notification area (again after Explorer restarted).
  Error Add();
  void SetTooltip(const std::string& tooltip);
  // The first call builds the menu; later calls change labels, flags and
  // handlers of the same items.
  void SetMenu(const std::vector<DesktopShell::MenuItem>& items);
  // Runs the handler of a menu command; false when id is none of the menu's
  // enabled items.
  bool Command(UINT id);
  // Opens the menu at the pointer and returns once it closed.
  void ShowMenu();
  // An OS notification through the icon (a toast on Windows 10 and later).
  Error Balloon(const Note& note);
  HMENU Menu() const { return menu_; }

 private:
  NOTIFYICONDATAW data(UINT flags) const;
  HWND owner_;
  HICON icon_ = nullptr;
  std::wstring tip_;
  HMENU menu_ = nullptr;
  std::vector<DesktopShell::MenuItem> items_;
};

// The web view inside the main window, through WebView2. Every hook runs on
// the shell's thread.
struct WebViewHooks {
  std::string URL{};
  bool DevTools = false;  // dev tools, the default context menu and the status bar
  // A navigation or new window outside the page's origin.
  std::function<void(const std::string& url)> OpenOutside{};
  // The web view cannot be made; runtime_missing: the WebView2 runtime is not
  // installed on this computer.
  std::function<void(const Error& err, bool runtime_missing)> Failed{};
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void Resize(const RECT& client) = 0;
  virtual void Moved() = 0;
  virtual void Focus() = 0;
};

// Starts making the web view in parent; an error when it cannot even start
// (no loader beside the program, a build without the SDK).
Result<std::unique_ptr<WebView>> StartWebView(HWND parent, WebViewHooks hooks);
// Where WebView2Loader.dll is looked for: beside the executable unless a test
// set another folder.
void setLoaderDir(std::filesystem::path dir);
std::filesystem::path loaderDir();

// "scheme://host[:port]" of an absolute address, lower-cased; "" when it has
// none.
std::string originOf(std::string_view url);
// Whether an address may be handed to the person's default programs: web
// and mail addresses and local files (never a program path or another scheme).
bool openableOutside(std::string_view url);
// A file:// address as a Windows path ("file:///C:/a/b" -> "C:\a\b");
// nullopt for other addresses.
std::optional<std::string> fileURLPath(std::string_view url);

// The texts of the box that opening the window shows when the web view could
// not be made, in the native texts' language.
struct BoxText {
  std::wstring Title, Body;
};
BoxText noPageBox(const Error& err, bool runtime_missing);
// The WebView2 runtime's download page, offered by the box.
inline constexpr std::string_view kRuntimeDownload =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// For tests: the real windows behind a shell that NewDesktopShell made.
struct Probe {
  HWND Window = nullptr;      // the main window
  HWND Dispatcher = nullptr;  // the message-only window that posted work reaches
  HMENU Menu = nullptr;       // the tray's menu
  DWORD Thread = 0;           // the shell's thread
};
Probe probe(DesktopShell& shell);

}  // namespace tarnel::ui::winshell
