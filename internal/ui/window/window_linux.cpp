// The Linux desktop, the window module's inside: a WebKitGTK window, an
// indicator in the notification area, libnotify toasts and GTK dialogs. GTK
// lives on the thread that runs RunLoop; every call from another thread is
// posted to it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <type_traits>

#include "internal/ui/window/window.hpp"

namespace tarnel::ui::window {

#pragma GCC diagnostic ignored "-Wcast-function-type"

namespace {

// Runs fn on the GTK thread; the caller does not wait.
void post(std::function<void()> fn) {
  // GLib takes a plain function and one pointer, so the callable goes on the heap; the destroy
  // callback deletes it once the source is gone, run or not.
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One run only: G_SOURCE_CONTINUE would have the loop call fn again and again.
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs fn on the GTK thread and waits for its result.
template <typename T>
T onMain(std::function<T()> fn) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto prom = std::make_shared<std::promise<T>>();
  auto fut = prom->get_future();
  post([prom, fn] { prom->set_value(fn()); });
  // Blocks until the loop has run the task, so the caller must be on another thread: the GTK
  // thread would wait for work that only it can do.
  return fut.get();
}

// CreateWindow and CreateTray touch GTK directly and belong on its thread, before RunLoop; the
// calls that go through post or onMain take effect only while the loop runs.
class GtkShell : public Module {
 public:
  explicit GtkShell(const char* app_name) { notify_init(app_name); }

  std::string CreateWindow(const Window& w) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.Title.c_str());
    // No larger than the work area of the screen it opens on (the primary
    // one, else the first), its minimum included.
    WindowSize size{w.Width, w.Height}, least{w.MinWidth, w.MinHeight};
    // With no display or monitor to measure, the sizes stay as asked.
    if (GdkDisplay* d = gdk_display_get_default()) {
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (m) {
        GdkRectangle r{};
        gdk_monitor_get_workarea(m, &r);
        // For example, 1200x800 asked on a work area of 1024x740 becomes 1024x740, while 900x600
        // stays as it is.
        size = FitToWorkArea(size, {r.width, r.height});
        // The minimum is cut too, since GTK would otherwise enlarge the window to it, past the
        // screen's edge.
        least = FitToWorkArea(least, {r.width, r.height});
      }
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), size.Width, size.Height);
    GdkGeometry g{};
    g.min_width = least.Width;
    g.min_height = least.Height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    if (auto png = writeTemp("app-256.png", w.IconPNG); !png.empty())
      gtk_window_set_icon_from_file(GTK_WINDOW(window_), png.c_str(), nullptr);
    // An ephemeral store: no cache, history, cookie or storage of the page
    // goes to disk, where the start address and the bridge's cookie would
    // outlive the window and be read by others.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    view_ = webkit_web_view_new_with_context(web);
    // The view holds its own reference to the context, so the one from the constructor is dropped
    // here.
    g_object_unref(web);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    // Shows the view inside its still hidden window; ShowWindow then has to show the window alone.
    gtk_widget_show(view_);
    // Closing only hides: the window lives as long as the program.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget* wd, GdkEvent*, gpointer self) -> gboolean {
                       gtk_widget_hide(wd);
                       static_cast<GtkShell*>(self)->visible_ = false;
                       // TRUE stops GTK's default handler, which would destroy the window and
                       // leave window_ dangling.
                       return TRUE;
                     }),
                     this);
    // Loading starts while the window is hidden and does not wait for ShowWindow.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), w.URL.c_str());
    return "";
  }

  void ShowWindow() override {
    post([this] {
      if (!window_) return;
      gtk_widget_show(window_);
      // Showing does nothing to a window already on screen; presenting it also raises it and asks
      // for the focus.
      gtk_window_present(GTK_WINDOW(window_));
      visible_ = true;
    });
  }
  void HideWindow() override {
    post([this] {
      if (!window_) return;
      gtk_widget_hide(window_);
      visible_ = false;
    });
  }
  // True from CreateWindow on, also while the window is hidden, since window_ is never reset.
  bool WindowExists() override { return window_ != nullptr; }
  bool WindowVisible() override { return visible_; }

  std::string CreateTray(const Tray& t) override {
    std::string icon = writeTemp("tray.png", t.PNG);
    // The indicator takes a file path or a theme icon's name; without an image it falls back to
    // the theme's "printer".
    indicator_ = app_indicator_new("tarnel-local", icon.empty() ? "printer" : icon.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // A new indicator starts passive, which keeps it out of the notification area.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, t.Tooltip.c_str());
    menu_ = gtk_menu_new();
    for (const auto& item : t.Items) {
      GtkWidget* w =
          item.Separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.Label.c_str());
      gtk_widget_set_sensitive(w, !item.Disabled);
      // The signal keeps this raw address and handlers_ owns the object. Each callable has its own
      // allocation, so growing the vector does not move it, and UpdateTray can replace its content
      // without connecting again.
      auto* cb = new std::function<void()>(item.OnClick);
      handlers_.emplace_back(cb);
      if (!item.Separator)
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                           auto* fn = static_cast<std::function<void()>*>(p);
                           // An item may come without an action, and calling an empty
                           // std::function throws.
                           if (*fn) (*fn)();
                         }),
                         cb);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      // Separators are stored as well, so that index i means the same entry in items_, handlers_
      // and the caller's list.
      items_.push_back(w);
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    return "";
  }

  void UpdateTray(const std::string& tooltip, const std::vector<MenuItem>& items) override {
    // Captures copies, because the caller's arguments may be gone when the task runs.
    post([this, tooltip, items] {
      if (!indicator_) return;
      app_indicator_set_title(indicator_, tooltip.c_str());
      // Entries are matched by position alone. With five items in the menu and three given, the
      // first three change and the last two stay; entries beyond the menu are ignored.
      for (size_t i = 0; i < items.size() && i < items_.size(); ++i) {
        if (items[i].Separator) continue;
        gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), items[i].Label.c_str());
        gtk_widget_set_sensitive(items_[i], !items[i].Disabled);
        *handlers_[i] = items[i].OnClick;
      }
    });
  }

  void RunLoop() override {
    // A session that ends sends SIGTERM: quit as the tray's item does, so
    // that the local store is closed in order.
    for (int sig : {SIGTERM, SIGINT})
      g_unix_signal_add(
          sig,
          [](gpointer) -> gboolean {
            // GLib calls this from the loop, not inside the signal handler itself, so GTK calls
            // are allowed here.
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    gtk_main();
  }

  void Quit() override {
    // Posted ahead of RunLoop, the task waits in the queue and ends the loop soon after it starts.
    post([] { gtk_main_quit(); });
  }

  void Notify(const std::string& id, const std::string& title, const std::string& body) override {
    post([id, title, body] {
      NotifyNotification* n =
          notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
      // The id travels as a hint only: every call makes a new notification, even with an id used
      // before.
      notify_notification_set_hint_string(n, "x-tarnel-id", id.c_str());
      // A toast that cannot be shown changes nothing for the person's work.
      notify_notification_show(n, nullptr);
      // Drops only this reference; the toast already handed to the desktop stays up.
      g_object_unref(n);
    });
  }

  std::string PickOne(const Pick& pick) override {
    // The caller waits until the person answers. gtk_dialog_run spins a loop of its own meanwhile,
    // so other posted tasks still run.
    return onMain<std::string>([this, pick] {
      GtkWidget* d = gtk_file_chooser_dialog_new(
          pick.Title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
          pick.Folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          pick.Cancel.c_str(), GTK_RESPONSE_CANCEL, pick.Accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), pick.CanCreateFolders);
      std::string out;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        // A choice without a local path gives null, which leaves out empty, as cancelling does.
        if (f) out = f;
        g_free(f);
      }
      // gtk_dialog_run leaves the dialog alive whatever the response, so it is destroyed on both
      // paths.
      gtk_widget_destroy(d);
      return out;
    });
  }

  // Goes through GIO on the calling thread, not through post, so the error can be returned
  // directly.
  std::string OpenURI(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "no program opens it";
      if (err) g_error_free(err);
      return text;
    }
    return "";
  }
  std::string FileURI(const std::string& path) override {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return "";
    std::string out = uri;
    g_free(uri);
    return out;
  }
  void SetClipboard(const std::string& text) override {
    // The length -1 means up to the terminating null, so a text with a null inside is cut there.
    post([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  }

  void Ask(const Question& q, std::function<void(const std::string& button)> answer) override {
    post([q, answer] {
      // The title and the message pass through "%s", so that a percent sign in them is not read as
      // a format.
      GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "%s", q.Title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", q.Message.c_str());
      // Each button's response number is its index, 0 for the first; GTK's own responses are
      // negative, so the two cannot be confused.
      for (size_t i = 0; i < q.Buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(d), q.Buttons[i].c_str(), int(i));
      for (size_t i = 0; i < q.Buttons.size(); ++i)
        if (q.Buttons[i] == q.Default) gtk_dialog_set_default_response(GTK_DIALOG(d), int(i));
      struct Ctx {
        Question q;
        std::function<void(const std::string&)> answer;
      };
      // Outlives this task, as the dialog is answered later; the response handler deletes it.
      auto* c = new Ctx{q, answer};
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint resp, gpointer p) {
                         auto* c = static_cast<Ctx*>(p);
                         std::string button;
                         // A button gives its own label. Escape or closing the dialog arrives as a
                         // delete event and gives the Cancel label; another response gives an
                         // empty text.
                         if (resp >= 0 && size_t(resp) < c->q.Buttons.size())
                           button = c->q.Buttons[resp];
                         else if (resp == GTK_RESPONSE_DELETE_EVENT)
                           button = c->q.Cancel;
                         // Destroyed before answer runs, so the question is off the screen however
                         // long answer takes.
                         gtk_widget_destroy(GTK_WIDGET(dlg));
                         c->answer(button);
                         delete c;
                       }),
                       c);
      gtk_widget_show(d);
    });
  }

 private:
  // The indicator and the window take images by file name.
  static std::string writeTemp(const std::string& name, const std::string& bytes) {
    // An empty result tells the callers that there is no image: the window goes without an icon,
    // the tray uses its fallback.
    if (bytes.empty()) return "";
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    // The user's number keeps the folders of several users apart under /tmp. With the variable at
    // "/run/user/1000" the folder is "/run/user/1000/tarnel-local-icons-1000".
    std::string dir = std::string(x && *x ? x : "/tmp") + "/tarnel-local-icons-" + std::to_string(getuid());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string path = dir + "/" + name;
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the path is used.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Null until CreateWindow; the tasks that show and hide the window check it.
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Parallel to handlers_: entry i of both belongs to the menu's item i. GTK's menu owns the
  // widgets.
  std::vector<GtkWidget*> items_;
  std::vector<std::unique_ptr<std::function<void()>>> handlers_;
  // Written on the GTK thread and read by WindowVisible from any other, hence atomic.
  std::atomic<bool> visible_{false};
};

}  // namespace

}  // namespace tarnel::ui::window

// Plain C linkage: the program finds it by this name with dlsym.
extern "C" __attribute__((visibility("default"))) tarnel::ui::window::Module* tarnel_window_open(
    int interface, const char* app_name, std::string* error) {
  using namespace tarnel::ui::window;
  // dlsym returns an untyped pointer, so a signature that drifted from Open has to be caught here,
  // at compile time.
  static_assert(std::is_same_v<decltype(&tarnel_window_open), Open>);
  // Checked before anything of the toolkit runs.
  if (interface != kInterface) {
    *error = "the window module is of another build (interface " + std::to_string(kInterface) +
             ", the program's " + std::to_string(interface) + ")";
    return nullptr;
  }
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "the display could not be opened";
    return nullptr;
  }
  // Nothing here keeps the pointer: the object belongs to the caller.
  return new GtkShell(app_name);
}
