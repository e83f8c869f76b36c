// The Linux desktop shell: the window module (window/window_linux.cpp),
// loaded when the window mode asks for it, behind the program's DesktopShell.
// The program itself links nothing of the toolkit.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/platform/process.hpp"
#include "internal/ui/host_shell.hpp"
#include "internal/ui/icon.hpp"
#include "internal/ui/texts.hpp"
#include "internal/ui/window/window.hpp"

namespace tarnel::ui {

bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

namespace {

// Every call goes to the module, in its records; its errors come back as text.
class ModuleShell : public DesktopShell {
 public:
  explicit ModuleShell(std::unique_ptr<window::Module> m) : m_(std::move(m)) {}

  Error CreateWindow(const Window& w) override {
    auto icon = AppPNG(256);
    return failed(m_->CreateWindow({.Title = w.Title,
                                    .Width = w.Width,
                                    .Height = w.Height,
                                    .MinWidth = w.MinWidth,
                                    .MinHeight = w.MinHeight,
                                    .URL = w.URL,
                                    .IconPNG = icon ? *icon : std::string()}));
  }
  void ShowWindow() override { m_->ShowWindow(); }
  void HideWindow() override { m_->HideWindow(); }
  bool WindowExists() override { return m_->WindowExists(); }
  bool WindowVisible() override { return m_->WindowVisible(); }
  Error CreateTray(const Tray& t) override {
    return failed(m_->CreateTray(
        {.PNG = t.PNG, .Tooltip = t.Tooltip, .Items = items(t.Items), .OnDoubleClick = t.OnDoubleClick}));
  }
  void UpdateTray(const std::string& tooltip, const std::vector<MenuItem>& list) override {
    m_->UpdateTray(tooltip, items(list));
  }
  Error RunLoop() override {
    m_->RunLoop();
    return {};
  }
  void Quit() override { m_->Quit(); }

  void Show(const std::string& id, const Note& note) override { m_->Notify(id, note.Title, note.Body); }

  Result<std::string> PickOne(const Pick& pick) override {
    return m_->PickOne({.Title = pick.Title,
                        .Folders = pick.Folders,
                        .CanCreateFolders = pick.CanCreateFolders,
                        // in the window's language, not the toolkit's English
                        .Cancel = T("pick.cancel"),
                        .Accept = T("pick.accept")});
  }
  Error OpenURL(const std::string& url) override {
    std::string err = m_->OpenURI(url);
    return err.empty() ? Error() : Errorf("%s: %s", url, err);
  }
  Error OpenFile(const std::string& path) override {
    std::string uri = m_->FileURI(path);
    if (uri.empty()) return Errorf("%s: not a local path", path);
    return OpenURL(uri);
  }
  Error SetClipboard(const std::string& text) override {
    m_->SetClipboard(text);
    return {};
  }
  void Ask(const Question& q, std::function<void(const std::string& button)> answer) override {
    m_->Ask({.Title = q.Title,
             .Message = q.Message,
             .Buttons = q.Buttons,
             .Default = q.Default,
             .Cancel = q.Cancel},
            std::move(answer));
  }

 private:
  static Error failed(const std::string& text) { return text.empty() ? Error() : NewError(text); }
  static std::vector<window::MenuItem> items(const std::vector<MenuItem>& list) {
    std::vector<window::MenuItem> out;
    out.reserve(list.size());
    for (const auto& i : list)
      out.push_back(
          {.Label = i.Label, .Disabled = i.Disabled, .Separator = i.Separator, .OnClick = i.OnClick});
    return out;
  }

  std::unique_ptr<window::Module> m_;
};

}  // namespace

Result<std::shared_ptr<DesktopShell>> LoadDesktopShell(const std::filesystem::path& module) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(module, ec))
    return Fail(NewError(Tf("window_no_module", {module.string()})));
  // Loaded once for the life of the process, never closed: GTK's types and
  // threads outlive any shell.
  void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Fail(NewError(Tf("window_bad_module", {why ? why : module.string()})));
  }
  auto open = reinterpret_cast<window::Open>(::dlsym(lib, window::kEntry));
  if (!open) return Fail(NewError(Tf("window_bad_module", {module.string() + ": " + window::kEntry})));
  std::string err;
  std::unique_ptr<window::Module> m(open(window::kInterface, std::string(kAppName).c_str(), &err));
  if (!m) return Fail(NewError(err));
  return std::shared_ptr<DesktopShell>(std::make_shared<ModuleShell>(std::move(m)));
}

Result<std::shared_ptr<DesktopShell>> NewDesktopShell() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return LoadDesktopShell(exe->parent_path() / window::kFileName);
}

}  // namespace tarnel::ui

#if defined(__SANITIZE_ADDRESS__)
// GTK, WebKit and their libraries keep caches for the life of the process and
// never free them; the sanitizer build's leak check would fail every window
// at exit on memory that is not ours. Read from the program at its start, so
// here and not in the module.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\nleak:libayatana-appindicator3.so\nleak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\nleak:libnotify.so\nleak:libgdk_pixbuf-2.0.so\nleak:libepoxy.so\n"
         "leak:libX11.so\nleak:libgmodule-2.0.so\nleak:libdbus-1.so\n";
}
// The sanitizer's record of the thread-local blocks of libraries loaded at
// run time (the module's toolkit) misreads this glibc's, and the leak check
// at exit crashes on it: those blocks are left out of the check; the
// program's own thread-local storage is static and still scanned.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
