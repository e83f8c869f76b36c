// The page inside the main window, through the WebView2 runtime. Its loader
// DLL is loaded at run time from beside the program, so that a missing file
// is an error the window reports rather than a program that does not start.

// clang-format off
#include "internal/ui/shell_windows.hpp"
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/process.hpp"

#ifdef TARNEL_HAVE_WEBVIEW2
#include "WebView2.h"
#endif

namespace tarnel::ui::winshell {

namespace {

// Guards loader_dir, which setLoaderDir and loaderDir may touch from different threads.
std::mutex loader_mu;
std::filesystem::path loader_dir;

}  // namespace

// Takes effect at the next StartWebView, as the directory is read when the loader is loaded. An
// empty path restores the program's own directory.
void setLoaderDir(std::filesystem::path dir) {
  std::lock_guard lock(loader_mu);
  loader_dir = std::move(dir);
}

// Returns a copy, so the caller needs no lock; the mutex is already released when the executable's
// path is looked up.
std::filesystem::path loaderDir() {
  {
    std::lock_guard lock(loader_mu);
    if (!loader_dir.empty()) return loader_dir;
  }
  auto exe = platform::ExecutablePath();
  return exe ? exe->parent_path() : std::filesystem::path();
}

#ifndef TARNEL_HAVE_WEBVIEW2

// Without the SDK the failure is the return value alone; the hooks are dropped uncalled.
Result<std::unique_ptr<WebView>> StartWebView(HWND, WebViewHooks) {
  return Fail(
      NewError("the window needs the WebView2 SDK, which this build does not have; use run --headless"));
}

#else

namespace {

// One owned reference to a COM object.
template <typename T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes a reference the caller gave up
  // Declaring this copy constructor leaves the class without a move constructor, so a returned or
  // moved Com goes through AddRef and Release too, and the count stays balanced.
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // The parameter is already a counted copy. After the swap it carries the old pointer and
  // releases it on return, which also makes self-assignment harmless.
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Keeps its own reference to p.
  static Com share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // For calls that write a new reference through an out parameter. The held one is released first,
  // since the callee overwrites the pointer without looking at it.
  T** put() {
    *this = Com();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A completion or event handler around a function.
template <typename I, typename... A>
class Handler final : public I {
 public:
  // The object starts with one reference, which belongs to whoever called new. handler() hands it
  // to a Com: the runtime's AddRef raises it to 2, the temporary Com's end lowers it to 1, and the
  // runtime's Release deletes the object.
  Handler(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Answers to IUnknown and to the one interface it was made for, and adds a reference for the
    // caller as COM requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

 private:
  const IID iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

template <typename I, typename... A>
Com<I> handler(const IID& iid, std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return Com<I>(new Handler<I, A...>(iid, std::move(fn)));
}

// A text that WebView2 allocated, given back to it.
std::string takeText(LPWSTR s) {
  if (!s) return "";
  std::string out = win32::Narrow(s);
  CoTaskMemFree(s);
  return out;
}

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader stays loaded for the process: the runtime keeps calling into it.
Result<CreateEnvironmentFn> loadLoader() {
  std::filesystem::path dll = loaderDir() / "WebView2Loader.dll";
  // The flag makes Windows look for the DLL's own dependencies in the DLL's directory instead of
  // the program's.
  HMODULE m = LoadLibraryExW(dll.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!m) {
    // Read before anything else runs, because the calls that build the message may overwrite the
    // thread's last error.
    DWORD code = GetLastError();
    return Fail(Errorf("%s: %s", win32::Narrow(dll.wstring()), win32::SystemMessage(code)));
  }
  auto fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!fn)
    return Fail(Errorf("%s has no CreateCoreWebView2EnvironmentWithOptions", win32::Narrow(dll.wstring())));
  return fn;
}

// The browser's profile: the person's local application data, beside the
// program's own folder.
std::wstring userDataFolder() {
  PWSTR base = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base)) && base)
    out = std::wstring(base) + L"\\MORVIK Tarnel Local\\WebView2";
  // The buffer has to be released even when the call failed; a null pointer is accepted.
  CoTaskMemFree(base);
  return out;
}

// Tells an absent runtime from other failures, so that the window can treat that case separately:
// the answer becomes the second argument of Hooks.Failed.
bool runtimeMissing(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

Error hrError(std::string_view call, HRESULT hr) {
  return win32::ErrorOf(call, static_cast<unsigned long>(hr));
}

// What the handlers share with the window; they keep it alive while the
// runtime still calls them.
struct State {
  HWND Parent = nullptr;
  WebViewHooks Hooks;
  std::string Origin;
  Com<ICoreWebView2Controller> Controller;
  Com<ICoreWebView2> View;
  // The latest client area. Resize writes it even before the controller exists, and
  // controllerReady applies it.
  RECT Bounds{};
  // Set by the first failure or by EdgeView's destructor. Completions that arrive afterwards look
  // at it and do nothing more than clean up.
  bool Closed = false;

  // Reports at most one failure. Closed is set before the hook runs, so a hook that leads back
  // here finds it already set.
  void fail(const Error& err, bool missing) {
    if (Closed) return;
    Closed = true;
    if (Hooks.Failed) Hooks.Failed(err, missing);
  }

  // Origin is taken from the start URL in StartWebView. about:blank is let through by name.
  bool inside(const std::string& url) const { return originOf(url) == Origin || url == "about:blank"; }

  // An address that openableOutside refuses is dropped without a report.
  void outside(const std::string& url) {
    if (Hooks.OpenOutside && openableOutside(url)) Hooks.OpenOutside(url);
  }
};

// Second and last asynchronous step: keeps the controller, finds its page, applies settings,
// installs the handlers and starts the first load. It returns S_OK even on failure, because errors
// travel through State::fail.
HRESULT controllerReady(const std::shared_ptr<State>& s, HRESULT hr, ICoreWebView2Controller* controller) {
  if (s->Closed) {
    // The view was destroyed while the controller was being made. Nobody else holds this
    // controller, so it is closed here rather than left attached to the window.
    if (SUCCEEDED(hr) && controller) controller->Close();
    return S_OK;
  }
  if (FAILED(hr) || !controller) {
    // A success code with a null controller would read as no error, so E_FAIL replaces it.
    s->fail(hrError("CreateCoreWebView2Controller", FAILED(hr) ? hr : E_FAIL), false);
    return S_OK;
  }
  // The argument is borrowed for the length of the callback, so a reference of its own is taken.
  s->Controller = Com<ICoreWebView2Controller>::share(controller);
  controller->put_Bounds(s->Bounds);
  if (FAILED(controller->get_CoreWebView2(s->View.put())) || !s->View) {
    s->fail(NewError("the web view has no page"), false);
    return S_OK;
  }
  Com<ICoreWebView2Settings> settings;
  // Settings are optional: if they cannot be had, the page still loads with the runtime's
  // defaults.
  if (SUCCEEDED(s->View->get_Settings(settings.put())) && settings) {
    BOOL dev = s->Hooks.DevTools ? TRUE : FALSE;
    settings->put_AreDevToolsEnabled(dev);
    settings->put_AreDefaultContextMenusEnabled(dev);
    settings->put_IsStatusBarEnabled(dev);
  }
  EventRegistrationToken token{};
  // The page holds its handlers and State holds the page, so a shared_ptr in a handler would form
  // a cycle that keeps State alive. The completion handlers can hold a strong one because the
  // runtime drops them after their single call.
  std::weak_ptr<State> weak = s;
  s->View->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            auto st = weak.lock();
            if (!st || !args) return S_OK;
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string url = takeText(uri);
            if (st->inside(url)) return S_OK;
            // Cancelled before being handed on, so a foreign address does not load in the window,
            // even when outside() then declines it.
            args->put_Cancel(TRUE);
            st->outside(url);
            return S_OK;
          })
          .get(),
      &token);
  s->View->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            auto st = weak.lock();
            if (!st || !args) return S_OK;
            // The window never opens a second one: the page's own addresses
            // load in place, the rest in the person's browser.
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            std::string url = takeText(uri);
            if (st->inside(url)) {
              // View is null once EdgeView has been destroyed. This load passes through the
              // NavigationStarting handler like any other.
              if (st->View) st->View->Navigate(win32::Widen(url).c_str());
            } else {
              st->outside(url);
            }
            return S_OK;
          })
          .get(),
      &token);
  s->View->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2PermissionRequestedEventArgs*>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            // The page needs no camera, microphone, location or the like.
            if (args) args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);
  // Comes after the registrations so that the first load is already checked by the navigation
  // handler.
  s->View->Navigate(win32::Widen(s->Hooks.URL).c_str());
  return S_OK;
}

// First asynchronous step: with the environment ready, asks for a controller inside the parent
// window. The captured s keeps State alive until controllerReady has run, even if the EdgeView is
// gone by then.
HRESULT environmentReady(const std::shared_ptr<State>& s, HRESULT hr, ICoreWebView2Environment* env) {
  if (s->Closed) return S_OK;
  if (FAILED(hr) || !env) {
    s->fail(hrError("CreateCoreWebView2EnvironmentWithOptions", FAILED(hr) ? hr : E_FAIL),
            runtimeMissing(hr));
    return S_OK;
  }
  HRESULT started = env->CreateCoreWebView2Controller(
      s->Parent,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [s](HRESULT code, ICoreWebView2Controller* c) { return controllerReady(s, code, c); })
          .get());
  // A request refused at once brings no completion, so the failure is reported here.
  if (FAILED(started)) s->fail(hrError("CreateCoreWebView2Controller", started), false);
  return S_OK;
}

class EdgeView final : public WebView {
 public:
  explicit EdgeView(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Closed goes first so that pending completions report nothing to a window that is going away.
  // The controller is closed before its references are dropped, and both are cleared explicitly
  // because a pending completion may still hold State.
  ~EdgeView() override {
    s_->Closed = true;
    if (s_->Controller) s_->Controller->Close();
    s_->View = {};
    s_->Controller = {};
  }
  void Resize(const RECT& client) override {
    s_->Bounds = client;
    if (s_->Controller) s_->Controller->put_Bounds(client);
  }
  // The runtime does not notice by itself that the parent moved; without this call, popups such as
  // drop-down lists can open at the old place.
  void Moved() override {
    if (s_->Controller) s_->Controller->NotifyParentWindowPositionChanged();
  }
  // Before the controller exists the request is lost, not remembered.
  void Focus() override {
    if (s_->Controller) s_->Controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

// A returned view means that creation has started, not that a page exists; later failures arrive
// through hooks.Failed. The completions are delivered through the calling thread's message loop,
// so that thread must keep pumping messages.
Result<std::unique_ptr<WebView>> StartWebView(HWND parent, WebViewHooks hooks) {
  auto create = loadLoader();
  if (!create) return Fail(create.error());
  auto s = std::make_shared<State>();
  s->Parent = parent;
  // Read before the next line moves hooks away.
  s->Origin = originOf(hooks.URL);
  s->Hooks = std::move(hooks);
  GetClientRect(parent, &s->Bounds);
  std::wstring data = userDataFolder();
  auto done =
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [s](HRESULT hr, ICoreWebView2Environment* env) { return environmentReady(s, hr, env); });
  // The first null selects the installed runtime rather than a fixed folder. The runtime takes its
  // own reference to done, so the local one may end with this function.
  HRESULT hr = (*create)(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done.get());
  if (FAILED(hr)) {
    // Said at once (no runtime installed): the completion never comes.
    Error err = hrError("CreateCoreWebView2EnvironmentWithOptions", hr);
    // The hook hears of the failure as well as the caller, and it alone learns whether the runtime
    // is missing.
    s->fail(err, runtimeMissing(hr));
    return Fail(err);
  }
  return std::unique_ptr<WebView>(std::make_unique<EdgeView>(std::move(s)));
}

#endif

}  // namespace tarnel::ui::winshell
