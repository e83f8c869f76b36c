// The Windows desktop: one top-level window holding the WebView2 page, the
// notification-area icon with its menu, balloon notifications and the native
// dialogs. Everything lives on the thread that made the shell and runs its
// loop; the agent's threads post work to a message-only window of that
// thread, and a caller that needs an answer waits for it.

// clang-format off
#include "internal/ui/shell_windows.hpp"
#include <commctrl.h>
#include <shobjidl.h>
// clang-format on

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "internal/api/api.hpp"
#include "internal/base/log.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/shell.hpp"
#include "internal/ui/texts.hpp"
#include "internal/update/update.hpp"

namespace tarnel::ui {

bool HaveDisplay() {
  return true;
}

namespace winshell {

namespace {

constexpr wchar_t kWindowClass[] = L"TarnelLocalWindow";
constexpr wchar_t kDispatcherClass[] = L"TarnelLocalDispatcher";

// The program's dots per inch for a window (96 before Windows 10 1607).
UINT dpiOf(HWND hwnd) {
  using Fn = UINT(WINAPI*)(HWND);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = fn && hwnd ? fn(hwnd) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
    ReleaseDC(nullptr, dc);
  }
  return dpi ? dpi : 96;
}

int scaled(int px, UINT dpi) {
  return MulDiv(px, static_cast<int>(dpi), 96);
}

// Each monitor's own scale, so that the page stays sharp when the window
// moves between screens. A manifest that already said so makes the call fail,
// which changes nothing.
void becomeDpiAware() {
  using Fn = BOOL(WINAPI*)(HANDLE);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (fn && fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return;
  SetProcessDPIAware();
}

bool isDevBuild() {
  return api::kProgramVersion == update::kDevVersion;
}

// The TaskDialogIndirect of comctl32 version 6, which a program gets only
// with the manifest that asks for it; nullptr without.
using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
TaskDialogFn taskDialog() {
  static TaskDialogFn fn = [] {
    HMODULE m = LoadLibraryW(L"comctl32.dll");
    return m ? reinterpret_cast<TaskDialogFn>(
                   reinterpret_cast<void*>(GetProcAddress(m, "TaskDialogIndirect")))
             : nullptr;
  }();
  return fn;
}

class WinShell final : public DesktopShell {
 public:
  WinShell() : thread_(GetCurrentThreadId()) {}

  Error Init() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW d{};
    d.cbSize = sizeof(d);
    d.lpfnWndProc = &WinShell::dispatcherProc;
    d.hInstance = inst;
    d.lpszClassName = kDispatcherClass;
    if (!RegisterClassExW(&d) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return win32::LastError("RegisterClassExW");
    dispatcher_ = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    if (!dispatcher_) return win32::LastError("CreateWindowExW");
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    return {};
  }

  ~WinShell() override {
    // Made and ended on the shell's thread in the program; a test may drop
    // the last reference elsewhere, when the windows are gone already.
    if (GetCurrentThreadId() != thread_) return;
    tray_.reset();
    view_.reset();
    if (window_) DestroyWindow(window_);
    if (dispatcher_) DestroyWindow(dispatcher_);
  }

  void SetLog(Logger log) override { log_ = std::move(log); }

  Error CreateWindow(const Window& w) override {
    return call<Error>([this, w] { return createWindow(w); }, NewError("the window's thread has ended"));
  }

  void ShowWindow() override {
    post([this] { show(); });
  }
  void HideWindow() override {
    post([this] {
      if (window_) ::ShowWindow(window_, SW_HIDE);
    });
  }
  bool WindowExists() override { return window_ != nullptr; }
  bool WindowVisible() override {
    HWND w = window_;
    return w && IsWindowVisible(w);
  }

  Error CreateTray(const Tray& t) override {
    return call<Error>(
        [this, t]() -> Error {
          if (!window_) return NewError("the tray icon needs the window first");
          tray_ = std::make_unique<TrayIcon>(window_, t.PNG);
          tray_->SetTooltip(t.Tooltip);
          tray_->SetMenu(t.Items);
          on_double_click_ = t.OnDoubleClick;
          return tray_->Add();
        },
        NewError("the window's thread has ended"));
  }

  void UpdateTray(const std::string& tooltip, const std::vector<MenuItem>& items) override {
    post([this, tooltip, items] {
      if (!tray_) return;
      tray_->SetTooltip(tooltip);
      tray_->SetMenu(items);
    });
  }

  Error RunLoop() override {
    if (GetCurrentThreadId() != thread_) return NewError("the window's loop runs on the thread that made it");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Work posted from now on is dropped; whoever waits for it gets its
    // fallback answer.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
    }
    dropped.clear();
    tray_.reset();
    view_.reset();
    return {};
  }

  void Quit() override {
    call<bool>(
        [] {
          PostQuitMessage(0);
          return true;
        },
        false);
  }

  void Show(const std::string&, const Note& note) override {
    post([this, note] {
      // A notification that cannot be shown changes nothing for the work.
      if (tray_) (void)tray_->Balloon(note);
    });
  }

  Result<std::string> PickOne(const Pick& pick) override {
    return call<Result<std::string>>([this, pick] { return pickOne(pick); },
                                     Fail(NewError("the window's thread has ended")));
  }

  Error OpenURL(const std::string& url) override {
    if (!openableOutside(url)) return Errorf("%s: not an address this program opens", url);
    if (auto path = fileURLPath(url)) return platform::ShellOpen(*path);
    return platform::ShellOpen(url);
  }
  Error OpenFile(const std::string& path) override { return platform::ShellOpen(path); }

  Error SetClipboard(const std::string& text) override {
    return call<Error>([this, text] { return setClipboard(text); },
                       NewError("the window's thread has ended"));
  }

  void Ask(const Question& q, std::function<void(const std::string& button)> answer) override {
    bool queued = post([this, q, answer] { answer(ask(q)); });
    if (!queued) answer("");
  }

  Probe probe() const { return {window_.load(), dispatcher_, tray_ ? tray_->Menu() : nullptr, thread_}; }

 private:
  // Queues fn for the shell's thread; false (and fn dropped) once the loop
  // has ended.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(fn));
    }
    PostMessageW(dispatcher_, kRunQueued, 0, 0);
    return true;
  }

  // fn on the shell's thread, waited for; fallback when the loop ended
  // before it could run.
  template <typename T>
  T call(std::function<T()> fn, T fallback) {
    if (GetCurrentThreadId() == thread_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    if (!post([done, fn = std::move(fn)] { done->set_value(fn()); })) return fallback;
    done.reset();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fallback;  // dropped unrun when the loop ended
    }
  }

  void runQueued() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  static LRESULT CALLBACK dispatcherProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == kRunQueued && self) {
      self->runQueued();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      LRESULT out = 0;
      if (self->handle(hwnd, msg, wp, lp, out)) return out;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  bool handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) {
    if (msg == taskbar_created_ && taskbar_created_) {
      // Explorer started again and forgot every icon.
      if (tray_) {
        if (Error err = tray_->Add()) log_.Warn("the tray icon could not be added again", {{"error", err}});
      }
      return true;
    }
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        UINT dpi = dpiOf(hwnd);
        // The minimum gives way to a work area smaller than it.
        WindowSize least = FitToWorkArea({scaled(min_w_, dpi), scaled(min_h_, dpi)}, {work_w_, work_h_});
        mm->ptMinTrackSize.x = least.Width;
        mm->ptMinTrackSize.y = least.Height;
        return true;
      }
      case WM_CLOSE:
        // Closing only hides: the program lives on in the tray.
        ::ShowWindow(hwnd, SW_HIDE);
        return true;
      case WM_SIZE:
        if (view_) {
          RECT r;
          GetClientRect(hwnd, &r);
          view_->Resize(r);
        }
        return true;
      case WM_MOVE:
        if (view_) view_->Moved();
        return true;
      case WM_SETFOCUS:
        if (view_) view_->Focus();
        return true;
      case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return true;
      }
      case WM_COMMAND:
        if (tray_ && HIWORD(wp) == 0) tray_->Command(LOWORD(wp));
        return true;
      case kTrayCallback:
        trayEvent(LOWORD(lp));
        return true;
      case WM_QUERYENDSESSION:
        out = TRUE;
        return true;
      case WM_ENDSESSION:
        // The session ends: quit as the tray's item does, so that the agent
        // starts stopping in order before Windows ends the process.
        if (wp) PostQuitMessage(0);
        return true;
      default:
        return false;
    }
  }

  void trayEvent(UINT event) {
    switch (event) {
      case WM_LBUTTONDBLCLK:
        if (on_double_click_) on_double_click_();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        if (tray_) tray_->ShowMenu();
        break;
      default:
        break;
    }
  }

  Error createWindow(const Window& w) {
    if (window_) return NewError("the window exists already");
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.style = CS_HREDRAW | CS_VREDRAW;
    c.lpfnWndProc = &WinShell::windowProc;
    c.hInstance = inst;
    c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    c.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&c) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return win32::LastError("RegisterClassExW");
    min_w_ = w.MinWidth;
    min_h_ = w.MinHeight;
    std::wstring title = win32::Widen(w.Title);
    HWND hwnd = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, w.Width, w.Height, nullptr, nullptr, inst, this);
    if (!hwnd) return win32::LastError("CreateWindowExW");
    window_ = hwnd;
    // The size is in the page's pixels: as large on a scaled screen, no
    // larger than the work area of the screen the window opens on, and
    // centred on it.
    UINT dpi = dpiOf(hwnd);
    int width = scaled(w.Width, dpi), height = scaled(w.Height, dpi);
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) {
      WindowSize work{static_cast<int>(mi.rcWork.right - mi.rcWork.left),
                      static_cast<int>(mi.rcWork.bottom - mi.rcWork.top)};
      WindowSize fit = FitToWorkArea({width, height}, work);
      width = fit.Width;
      height = fit.Height;
      work_w_ = work.Width;
      work_h_ = work.Height;
      x = mi.rcWork.left + std::max(0, (work.Width - width) / 2);
      y = mi.rcWork.top + std::max(0, (work.Height - height) / 2);
    }
    SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

    WebViewHooks hooks;
    hooks.URL = w.URL;
    hooks.DevTools = isDevBuild();
    hooks.OpenOutside = [this](const std::string& url) {
      if (Error err = OpenURL(url))
        log_.Warn("an address outside the window could not be opened", {{"error", err}});
    };
    hooks.Failed = [this](const Error& err, bool runtime_missing) { noPage(err, runtime_missing); };
    auto view = StartWebView(hwnd, hooks);
    if (!view) {
      noPage(view.error(), false);
    } else {
      view_ = std::move(*view);
      RECT r;
      GetClientRect(hwnd, &r);
      view_->Resize(r);
    }
    return {};
  }

  // The page cannot be shown: said once in the log, and in a box each time
  // the person opens the window.
  void noPage(const Error& err, bool runtime_missing) {
    view_.reset();
    if (no_page_) return;
    no_page_ = err;
    runtime_missing_ = runtime_missing;
    log_.Warn(runtime_missing ? "the window cannot show its page: the WebView2 runtime is not installed"
                              : "the window cannot show its page",
              {{"error", err}});
  }

  void show() {
    if (!window_) return;
    if (no_page_) {
      if (box_open_) return;
      box_open_ = true;
      BoxText t = noPageBox(no_page_, runtime_missing_);
      UINT style = MB_SETFOREGROUND | MB_TOPMOST |
                   (runtime_missing_ ? MB_YESNO | MB_ICONWARNING : MB_OK | MB_ICONERROR);
      int pressed = MessageBoxW(nullptr, t.Body.c_str(), t.Title.c_str(), style);
      box_open_ = false;
      if (pressed == IDYES) {
        if (Error err = OpenURL(std::string(kRuntimeDownload)))
          log_.Warn("the WebView2 download page could not be opened", {{"error", err}});
      }
      return;
    }
    applyWindowIcons(window_);
    if (IsIconic(window_))
      ::ShowWindow(window_, SW_RESTORE);
    else
      ::ShowWindow(window_, SW_SHOW);
    // Windows lets a background process take the focus only while it
    // handles the person's input; a hand-over from a second launch is such a
    // moment, the rest flash in the taskbar.
    SetForegroundWindow(window_);
    if (view_) view_->Focus();
  }

  Result<std::string> pickOne(const Pick& pick) {
    IFileOpenDialog* dlg = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(&dlg));
    if (FAILED(hr))
      return Fail(win32::ErrorOf("CoCreateInstance(FileOpenDialog)", static_cast<unsigned long>(hr)));
    FILEOPENDIALOGOPTIONS opts = 0;
    dlg->GetOptions(&opts);
    opts |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
    opts |= pick.Folders ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
    dlg->SetOptions(opts);
    std::wstring title = win32::Widen(pick.Title);
    if (!title.empty()) dlg->SetTitle(title.c_str());
    HWND owner = window_.load();
    if (owner && !IsWindowVisible(owner)) owner = nullptr;
    hr = dlg->Show(owner);
    std::string out;
    Error err;
    if (SUCCEEDED(hr)) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dlg->GetResult(&item)) && item) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
          out = win32::Narrow(path);
          CoTaskMemFree(path);
        }
        item->Release();
      }
    } else if (hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      err = win32::ErrorOf("IFileOpenDialog::Show", static_cast<unsigned long>(hr));
    }
    dlg->Release();
    if (err) return Fail(err);
    return out;
  }

  Error setClipboard(const std::string& text) {
    std::wstring w = win32::Widen(text);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    if (!mem) return win32::LastError("GlobalAlloc");
    void* p = GlobalLock(mem);
    memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    // Another program may hold the clipboard for a moment.
    bool open = false;
    for (int i = 0; i < 10 && !(open = OpenClipboard(dispatcher_)); ++i) ::Sleep(20);
    if (!open) {
      GlobalFree(mem);
      return win32::LastError("OpenClipboard");
    }
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, mem)) {
      Error err = win32::LastError("SetClipboardData");
      CloseClipboard();
      GlobalFree(mem);
      return err;
    }
    CloseClipboard();  // the clipboard owns mem now
    return {};
  }

  // The button pressed ("" when the box was closed without one).
  std::string ask(const Question& q) {
    std::wstring caption = win32::Widen(std::string(kAppName));
    std::wstring title = win32::Widen(q.Title), body = win32::Widen(q.Message);
    if (TaskDialogFn td = taskDialog()) {
      std::vector<std::wstring> labels;
      std::vector<TASKDIALOG_BUTTON> buttons;
      for (const auto& b : q.Buttons) labels.push_back(win32::Widen(b));
      int def = 0;
      for (size_t i = 0; i < labels.size(); ++i) {
        buttons.push_back({static_cast<int>(100 + i), labels[i].c_str()});
        if (q.Buttons[i] == q.Default) def = static_cast<int>(100 + i);
      }
      TASKDIALOGCONFIG c{};
      c.cbSize = sizeof(c);
      c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
      c.pszWindowTitle = caption.c_str();
      c.pszMainInstruction = title.c_str();
      c.pszContent = body.c_str();
      c.pButtons = buttons.data();
      c.cButtons = static_cast<UINT>(buttons.size());
      c.nDefaultButton = def;
      c.pszMainIcon = TD_WARNING_ICON;
      int pressed = 0;
      if (SUCCEEDED(td(&c, &pressed, nullptr, nullptr))) {
        if (pressed >= 100 && static_cast<size_t>(pressed - 100) < q.Buttons.size())
          return q.Buttons[pressed - 100];
        return pressed == IDCANCEL ? q.Cancel : std::string();
      }
    }
    // Without comctl32 6: OK stands for the button that is not Cancel.
    std::string ok;
    for (const auto& b : q.Buttons)
      if (b != q.Cancel) ok = b;
    std::wstring text = title.empty() ? body : title + L"\n\n" + body;
    UINT style = MB_ICONWARNING | MB_SETFOREGROUND | (q.Cancel.empty() ? MB_OK : MB_OKCANCEL);
    if (!q.Cancel.empty() && q.Default == q.Cancel) style |= MB_DEFBUTTON2;
    int pressed = MessageBoxW(nullptr, text.c_str(), caption.c_str(), style);
    if (pressed == IDOK) return ok.empty() ? q.Cancel : ok;
    return q.Cancel;
  }

  const DWORD thread_;
  Logger log_;
  HWND dispatcher_ = nullptr;
  std::atomic<HWND> window_{nullptr};
  UINT taskbar_created_ = 0;
  int min_w_ = 0, min_h_ = 0;
  int work_w_ = 0, work_h_ = 0;  // the work area the window opened on; 0 until then
  std::unique_ptr<TrayIcon> tray_;
  std::function<void()> on_double_click_;
  std::unique_ptr<WebView> view_;
  Error no_page_;
  bool runtime_missing_ = false;
  bool box_open_ = false;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

}  // namespace

Probe probe(DesktopShell& shell) {
  auto* w = dynamic_cast<WinShell*>(&shell);
  return w ? w->probe() : Probe{};
}

std::string originOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  size_t end = url.find_first_of("/?#", colon + 3);
  std::string out(url.substr(0, end == std::string_view::npos ? url.size() : end));
  if (out.size() == colon + 3) return "";
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool openableOutside(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://") || starts("mailto:") || starts("file://");
}

std::optional<std::string> fileURLPath(std::string_view url) {
  if (url.size() < 7 || url.substr(0, 7) != "file://") return std::nullopt;
  std::string p(url.substr(7));
  // file:///C:/x names a drive after the empty host.
  if (p.size() >= 3 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':')
    p.erase(0, 1);
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::wstring fitUTF16(std::string_view utf8, size_t n) {
  std::wstring w = win32::Widen(utf8);
  if (n == 0) return L"";
  if (w.size() < n) return w;
  size_t cut = n - 1;
  // A high surrogate left alone at the end would show as garbage.
  if (cut > 0 && w[cut - 1] >= 0xD800 && w[cut - 1] <= 0xDBFF) --cut;
  w.resize(cut);
  return w;
}

BoxText noPageBox(const Error& err, bool runtime_missing) {
  bool en = CurrentLanguage() == "en";
  BoxText t;
  t.Title = win32::Widen(std::string(kAppName));
  std::string body;
  if (runtime_missing) {
    body =
        en ? "This window needs Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
             "Install it from " +
                 std::string(kRuntimeDownload) +
                 " (the Evergreen Bootstrapper) and open Tarnel Local again. Meanwhile Tarnel Local keeps "
                 "working from its icon next to the clock.\n\nOpen the download page now?"
           : "Esta ventana necesita Microsoft Edge WebView2 Runtime, que no está instalado en este "
             "equipo.\n\n"
             "Instálalo desde " +
                 std::string(kRuntimeDownload) +
                 " (el «Evergreen Bootstrapper») y vuelve a abrir Tarnel Local. Mientras tanto, Tarnel Local "
                 "sigue funcionando desde su icono junto al reloj.\n\n¿Abrir ahora la página de descarga?";
  } else {
    body = en ? "The window cannot be opened: " + err.Text() +
                    "\n\nTarnel Local keeps working from its icon next to the clock."
              : "La ventana no se puede abrir: " + err.Text() +
                    "\n\nTarnel Local sigue funcionando desde su icono junto al reloj.";
  }
  t.Body = win32::Widen(body);
  return t;
}

}  // namespace winshell

Result<std::shared_ptr<DesktopShell>> NewDesktopShell() {
  winshell::becomeDpiAware();
  // The web view and the file dialogs are apartment-threaded COM. Another
  // part of the program may have made this thread's apartment already.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE)
    return Fail(win32::ErrorOf("CoInitializeEx", static_cast<unsigned long>(hr)));
  auto shell = std::make_shared<winshell::WinShell>();
  if (Error err = shell->Init()) return Fail(err);
  return std::shared_ptr<DesktopShell>(shell);
}

}  // namespace tarnel::ui
