// The Windows desktop under Wine with a display: the real window, tray icon
// and boxes, driven by the messages Windows itself would send them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/shell.hpp"
#include "internal/ui/icon.hpp"
#include "internal/ui/shell_windows.hpp"
#include "internal/ui/texts.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui::winshell {
namespace {

using namespace std::chrono_literals;

// Waits for a state, with a limit far above what a loaded machine needs.
template <typename F>
bool waitFor(F ok) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::wstring windowText(HWND w) {
  wchar_t buf[2048] = {};
  GetWindowTextW(w, buf, 2048);
  return buf;
}

// Every text inside a box of the shell's thread (its buttons and its message).
std::wstring boxText(HWND box) {
  std::wstring all;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        *reinterpret_cast<std::wstring*>(out) += windowText(child) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

HWND childWithText(HWND box, const std::wstring& text) {
  struct Find {
    std::wstring text;
    HWND found = nullptr;
  } f{text};
  EnumChildWindows(
      box,
      [](HWND child, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        if (windowText(child) != f->text) return TRUE;
        f->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// A visible dialog of thread t, if any.
HWND boxOf(DWORD t) {
  HWND found = nullptr;
  EnumThreadWindows(
      t,
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
          *reinterpret_cast<HWND*>(out) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A shell on a thread of its own, as the program's main thread runs it, with
// a tray whose items count their clicks.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { setLoaderDir(loaderDirForTest()); }

  void start() {
    std::promise<Error> ready;
    auto made = ready.get_future();
    thread_ = std::thread([this, &ready] {
      auto s = NewDesktopShell();
      if (!s) {
        ready.set_value(s.error());
        return;
      }
      shell_ = *s;
      Error err = shell_->CreateWindow({.Title = "MORVIK Tarnel Local",
                                        .Width = 1000,
                                        .Height = 660,
                                        .MinWidth = 820,
                                        .MinHeight = 560,
                                        .URL = "http://127.0.0.1:9/"});
      if (!err) {
        auto png = TrayPNG();
        err = shell_->CreateTray({.PNG = png ? *png : "",
                                  .Tooltip = "MORVIK Tarnel Local",
                                  .Items = items(),
                                  .OnDoubleClick = [this] { ++double_clicks_; }});
      }
      ready.set_value(err);
      if (err) return;
      // The thread's windows end with it.
      loop_ = shell_->RunLoop();
    });
    Error err = made.get();
    ASSERT_FALSE(err) << err.Text();
    p_ = probe(*shell_);
    ASSERT_TRUE(p_.Window);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      if (shell_) shell_->Quit();
      thread_.join();
    }
    shell_.reset();
    setLoaderDir({});
  }

  virtual std::filesystem::path loaderDirForTest() { return loader_; }

  std::vector<DesktopShell::MenuItem> items(std::string status = "Sin conectar", bool send_disabled = true) {
    return {
        {.Label = status, .Disabled = true},
        {.Label = "", .Disabled = true},
        {.Separator = true},
        {.Label = "Abrir Tarnel Local", .OnClick = [this] { ++clicks_[3]; }},
        {.Label = "Enviar archivo al Tarnel…",
         .Disabled = send_disabled,
         .OnClick = [this] { ++clicks_[4]; }},
        {.Label = "¿No imprime? Analizar…", .OnClick = [this] { ++clicks_[5]; }},
        {.Label = "Abrir el Tarnel en el navegador", .OnClick = [this] { ++clicks_[6]; }},
        {.Label = "Pausar envíos", .OnClick = [this] { ++clicks_[7]; }},
        {.Separator = true},
        {.Label = "Salir", .OnClick = [this] { ++clicks_[9]; }},
    };
  }

  std::wstring label(UINT index) {
    wchar_t buf[256] = {};
    GetMenuStringW(p_.Menu, index, buf, 256, MF_BYPOSITION);
    return buf;
  }
  bool grayed(UINT index) { return GetMenuState(p_.Menu, index, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED); }

  bool iconPresent() {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = p_.Window;
    d.uID = kTrayID;
    d.uFlags = NIF_TIP;
    wcscpy(d.szTip, L"probe");
    return Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  const ::tarnel::testing::TempDir loader_tmp_{"tarnel-shell"};
  const std::filesystem::path loader_ = loader_tmp_.path;
  std::shared_ptr<DesktopShell> shell_;
  std::thread thread_;
  Error loop_;
  Probe p_;
  std::atomic<int> double_clicks_{0};
  std::atomic<int> clicks_[10] = {};
};

TEST_F(ShellTest, WindowIsMadeHiddenKeepsItsMinimumAndCloseOnlyHides) {
  start();
  EXPECT_EQ(windowText(p_.Window), L"MORVIK Tarnel Local");
  EXPECT_FALSE(IsWindowVisible(p_.Window));
  EXPECT_TRUE(shell_->WindowExists());
  EXPECT_FALSE(shell_->WindowVisible());

  MINMAXINFO mm{};
  SendMessageW(p_.Window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  HDC dc = GetDC(nullptr);
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  EXPECT_EQ(mm.ptMinTrackSize.x, MulDiv(820, dpi, 96));
  EXPECT_EQ(mm.ptMinTrackSize.y, MulDiv(560, dpi, 96));
  // Resizing below the minimum stops at it.
  SetWindowPos(p_.Window, nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  RECT r;
  GetWindowRect(p_.Window, &r);
  EXPECT_GE(r.right - r.left, MulDiv(820, dpi, 96));
  EXPECT_GE(r.bottom - r.top, MulDiv(560, dpi, 96));

  ::ShowWindow(p_.Window, SW_SHOWNOACTIVATE);
  ASSERT_TRUE(waitFor([&] { return shell_->WindowVisible(); }));
  SendMessageW(p_.Window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(p_.Window));
  EXPECT_TRUE(IsWindow(p_.Window));
  EXPECT_FALSE(shell_->WindowVisible());
}

TEST_F(ShellTest, TrayMessagesAndMenuCommandsReachTheirHandlers) {
  start();
  SendMessageW(p_.Window, kTrayCallback, kTrayID, WM_LBUTTONDBLCLK);
  EXPECT_EQ(double_clicks_, 1);
  // A single click and a mouse move do nothing.
  SendMessageW(p_.Window, kTrayCallback, kTrayID, WM_LBUTTONUP);
  SendMessageW(p_.Window, kTrayCallback, kTrayID, WM_MOUSEMOVE);
  EXPECT_EQ(double_clicks_, 1);

  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 3, 0), 0);
  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 9, 0), 0);
  // Disabled items, separators and unknown ids run nothing.
  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 4, 0), 0);
  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 2, 0), 0);
  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 40, 0), 0);
  EXPECT_EQ(clicks_[3], 1);
  EXPECT_EQ(clicks_[9], 1);
  EXPECT_EQ(clicks_[4], 0);

  // The menu as built, then as refreshed from another thread.
  ASSERT_TRUE(p_.Menu);
  EXPECT_EQ(GetMenuItemCount(p_.Menu), 10);
  EXPECT_EQ(label(0), L"Sin conectar");
  EXPECT_EQ(label(4), L"Enviar archivo al Tarnel…");
  EXPECT_TRUE(grayed(0));
  EXPECT_TRUE(grayed(4));
  EXPECT_FALSE(grayed(3));
  auto next = items("Taller & Co · Conectado", false);
  next[7].Label = "Reanudar envíos";
  shell_->UpdateTray("MORVIK Tarnel Local · Taller & Co · Conectado", next);
  ASSERT_TRUE(waitFor([&] { return label(7) == L"Reanudar envíos"; }));
  // "&" is shown, not taken as a mnemonic.
  EXPECT_EQ(label(0), L"Taller && Co · Conectado");
  EXPECT_FALSE(grayed(4));
  SendMessageW(p_.Window, WM_COMMAND, MAKEWPARAM(kMenuFirst + 4, 0), 0);
  EXPECT_EQ(clicks_[4], 1);
}

TEST_F(ShellTest, RightClickOpensTheMenuOnTheIcon) {
  start();
  PostMessageW(p_.Window, kTrayCallback, kTrayID, WM_RBUTTONUP);
  HWND popup = nullptr;
  ASSERT_TRUE(waitFor([&] {
    popup = FindWindowW(L"#32768", nullptr);
    return popup && IsWindowVisible(popup);
  }));
  auto shown = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  EXPECT_EQ(shown, p_.Menu);
  PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(popup); }));
}

TEST_F(ShellTest, TheIconComesBackWhenExplorerStartsAgain) {
  start();
  ASSERT_TRUE(iconPresent());
  // What an Explorer that restarts does to every icon.
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = p_.Window;
  d.uID = kTrayID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
  ASSERT_FALSE(iconPresent());
  SendMessageW(p_.Window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconPresent());
}

TEST_F(ShellTest, OpeningTheWindowWithoutItsLoaderShowsABoxNotTheWindow) {
  start();
  // The loader folder of this test is empty: the page cannot be made.
  shell_->ShowWindow();
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = boxOf(p_.Thread)) != nullptr; }));
  std::wstring text = boxText(box);
#ifdef TARNEL_TEST_WEBVIEW2_LOADER_DIR
  EXPECT_NE(text.find(L"WebView2Loader.dll"), std::wstring::npos) << win32::Narrow(text);
#else
  EXPECT_NE(text.find(L"WebView2 SDK"), std::wstring::npos) << win32::Narrow(text);
#endif
  EXPECT_NE(text.find(L"sigue funcionando"), std::wstring::npos) << win32::Narrow(text);
  // A second show while the box is up stacks no other box.
  shell_->ShowWindow();
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box); }));
  EXPECT_FALSE(IsWindowVisible(p_.Window));
  // The tray still answers after the box.
  SendMessageW(p_.Window, kTrayCallback, kTrayID, WM_LBUTTONDBLCLK);
  EXPECT_EQ(double_clicks_, 1);
}

#ifdef TARNEL_TEST_WEBVIEW2_LOADER_DIR
class RuntimeTest : public ShellTest {
  std::filesystem::path loaderDirForTest() override { return TARNEL_TEST_WEBVIEW2_LOADER_DIR; }
};

TEST_F(RuntimeTest, WithoutTheRuntimeTheBoxSaysHowToGetIt) {
  std::vector<std::string> opened;
  platform::SetShellOpenHook([&](const std::string& p) {
    opened.push_back(p);
    return Error{};
  });
  start();
  shell_->ShowWindow();
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = boxOf(p_.Thread)) != nullptr; }));
  std::wstring text = boxText(box);
  EXPECT_NE(text.find(L"WebView2 Runtime"), std::wstring::npos) << win32::Narrow(text);
  EXPECT_NE(text.find(win32::Widen(kRuntimeDownload)), std::wstring::npos);
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box); }));
  shell_->Quit();
  thread_.join();
  platform::SetShellOpenHook({});
  EXPECT_EQ(opened, std::vector<std::string>{std::string(kRuntimeDownload)});
}
#endif

TEST_F(ShellTest, CallsFromOtherThreadsRunOnTheShellsAndEndWithIt) {
  start();
  ASSERT_FALSE(shell_->SetClipboard("Año «ñ» 😀"));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  std::wstring got = h ? static_cast<const wchar_t*>(GlobalLock(h)) : L"";
  if (h) GlobalUnlock(h);
  CloseClipboard();
  EXPECT_EQ(got, win32::Widen("Año «ñ» 😀"));

  std::promise<std::string> answered;
  shell_->Quit();
  thread_.join();
  EXPECT_FALSE(loop_);
  // After the loop ended nothing waits forever: calls answer at once.
  EXPECT_FALSE(shell_->PickOne({.Title = "x"}));
  EXPECT_TRUE(shell_->SetClipboard("x"));
  shell_->Ask({.Title = "t", .Buttons = {"Cancelar", "Abrirlo"}, .Cancel = "Cancelar"},
              [&](const std::string& b) { answered.set_value(b); });
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "");
  shell_->ShowWindow();
  shell_->Quit();
}

TEST_F(ShellTest, AskAnswersWithThePressedButton) {
  start();
  std::promise<std::string> answered;
  shell_->Ask({.Title = "¿Abrir este documento en este equipo?",
               .Message = "El Tarnel quiere traer «acta.docx»",
               .Buttons = {"Cancelar", "Abrirlo"},
               .Default = "Cancelar",
               .Cancel = "Cancelar"},
              [&](const std::string& b) { answered.set_value(b); });
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = boxOf(p_.Thread)) != nullptr; }));
  HWND open_it = childWithText(box, L"Abrirlo");
  ASSERT_TRUE(open_it) << win32::Narrow(boxText(box));
  auto answer = answered.get_future();
  PostMessageW(open_it, BM_CLICK, 0, 0);
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "Abrirlo");
}

TEST_F(ShellTest, WindowIconsAreTheDrawnOnesWithoutAResource) {
  start();
  applyWindowIcons(p_.Window);
  EXPECT_TRUE(SendMessageW(p_.Window, WM_GETICON, ICON_BIG, 0));
  EXPECT_TRUE(SendMessageW(p_.Window, WM_GETICON, ICON_SMALL, 0));
  EXPECT_TRUE(GetClassLongPtrW(p_.Window, GCLP_HICON));
  EXPECT_TRUE(GetClassLongPtrW(p_.Window, GCLP_HICONSM));
  EXPECT_NE(SendMessageW(p_.Window, WM_GETICON, ICON_BIG, 0),
            SendMessageW(p_.Window, WM_GETICON, ICON_SMALL, 0));
  applyWindowIcons(nullptr);  // nothing without a window
}

TEST(ShellIcons, PNGBecomesAnIconOfTheAskedSize) {
  auto png = TrayPNG();
  ASSERT_TRUE(png);
  for (int size : {16, 20, 32, 44}) {
    HICON icon = iconFromPNG(*png, size);
    ASSERT_TRUE(icon) << size;
    ICONINFO ii{};
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    BITMAP bm{};
    GetObjectW(ii.hbmColor, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmHeight, size);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    DestroyIcon(icon);
  }
  EXPECT_FALSE(iconFromPNG("not a png", 16));
  EXPECT_FALSE(iconFromPNG(*png, 0));
}

TEST(ShellRules, OriginsAndWhatMayBeOpenedOutside) {
  EXPECT_EQ(originOf("http://127.0.0.1:5000/?screen=folders&t=x"), "http://127.0.0.1:5000");
  EXPECT_EQ(originOf("HTTP://127.0.0.1:5000"), "http://127.0.0.1:5000");
  EXPECT_EQ(originOf("https://tarnel.example/a#b"), "https://tarnel.example");
  EXPECT_EQ(originOf("about:blank"), "");
  EXPECT_EQ(originOf("http://"), "");
  // A longer port is another origin, not a prefix of it.
  EXPECT_NE(originOf("http://127.0.0.1:50001/"), originOf("http://127.0.0.1:5000/"));
  EXPECT_NE(originOf("http://127.0.0.1:5000@evil.example/"), originOf("http://127.0.0.1:5000/"));

  for (const char* ok : {"https://tarnel.example/x", "HTTP://a", "mailto:a@b.example", "file:///C:/Users/x"})
    EXPECT_TRUE(openableOutside(ok)) << ok;
  for (const char* no : {"C:\\Windows\\System32\\calc.exe", "javascript:alert(1)",
                         "ms-settings:", "\\\\host\\share\\x.exe", "tarnel-local://connect", ""})
    EXPECT_FALSE(openableOutside(no)) << no;

  EXPECT_EQ(fileURLPath("file:///C:/Users/Ana/logs"), "C:\\Users\\Ana\\logs");
  EXPECT_EQ(fileURLPath("file://C:\\Users\\Ana"), "C:\\Users\\Ana");
  EXPECT_EQ(fileURLPath("https://x"), std::nullopt);
}

TEST(ShellRules, TextsAreCutWithoutSplittingACharacter) {
  EXPECT_EQ(fitUTF16("«acta».pdf", 64), L"«acta».pdf");
  EXPECT_EQ(fitUTF16("abcdef", 4), L"abc");
  // The emoji takes two units: it goes whole or not at all.
  EXPECT_EQ(fitUTF16("ab😀", 4), L"ab");
  EXPECT_EQ(fitUTF16("ab😀", 5), win32::Widen("ab😀"));
  EXPECT_EQ(fitUTF16("x", 0), L"");
}

TEST(ShellRules, TheNoPageBoxFollowsTheLanguage) {
  SetLanguage("en");
  auto en = noPageBox(NewError("boom"), true);
  SetLanguage("es");
  auto es = noPageBox(NewError("boom"), true);
  auto other = noPageBox(NewError("boom"), false);
  EXPECT_NE(en.Body.find(L"not installed"), std::wstring::npos);
  EXPECT_NE(es.Body.find(L"no está instalado"), std::wstring::npos);
  EXPECT_NE(other.Body.find(L"boom"), std::wstring::npos);
  EXPECT_EQ(es.Title, L"MORVIK Tarnel Local");
}

}  // namespace
}  // namespace tarnel::ui::winshell
