// The window shell: GTK 3 windows with WebKitGTK 4.1 web views, built as the module the program
// loads when it opens a window (window_module.h).
//
// Every window's web view shares one web context (one storage for local storage and caches) and
// loads the embedded front end from the `halvex://localhost/` scheme, registered as secure and
// CORS-enabled. The bridge script is a user script added at document start for pages of that
// origin only, and a message from a page counts only while the view shows that origin.
#include "platform/shell/bridge.h"
#include "platform/shell/shell_assets.h"
#include "platform/shell/window_module.h"

#include "foundation/src/json/json.h"
#include "platform/paths.h"
#include "platform/scheme.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <map>

namespace platform::shell {
namespace {

namespace rt = foundation::runtime;
using nlohmann::json;

// The pages' origin, and the prefix of every address under it.
const std::string& page_origin() {
  static const std::string origin = [] {
    std::string o(kAppScheme);
    o.append("://localhost");
    return o;
  }();
  return origin;
}
const std::string& origin_prefix() {
  static const std::string prefix = page_origin() + '/';
  return prefix;
}

// Runs a function on the GTK main loop, after the current event (any thread).
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<Page> page;  // the current document
  GtkShell* shell = nullptr;
};

// One document of a web view. Texts go to the page by script evaluation on the main loop.
class ViewPage final : public Page, public std::enable_shared_from_this<ViewPage> {
 public:
  ViewPage(std::string label, WebKitWebView* view) : Page(std::move(label)), view_(view) {
    g_object_ref(view_);
  }
  ~ViewPage() override {
    // The last reference may go on any thread; GObjects are released on the main loop.
    WebKitWebView* v = view_;
    invoke_on_main([v] { g_object_unref(v); });
  }

 protected:
  void post(std::string text) override {
    std::string script =
        "window.__HALVEX_RECV__&&window.__HALVEX_RECV__(" + foundation::json::quote(text) + ")";
    // On the main loop, and only while this document is still the view's current one.
    invoke_on_main([self = weak_from_this(), script = std::move(script)] {
      auto page = self.lock();
      if (!page || page->closed()) return;
      webkit_web_view_evaluate_javascript(page->view_, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  WebKitWebView* view_;
};

class GtkShell final : public Shell, public AppHandle, public BridgeHost {
 public:
  GtkShell(ShellConfig config, rt::Runtime& runtime)
      : config_(std::move(config)), runtime_(runtime), bridge_(config_, *this) {}

  ~GtkShell() override {
    for (auto& [label, w] : windows_) {
      if (w->page) w->page->close();
    }
  }

  RunOutcome run(ShellHandlers handlers) override {
    RunOutcome outcome;
    handlers_ = std::move(handlers);
    bridge_.set_program(&handlers_, this);
    if (!gtk_init_check(nullptr, nullptr)) {
      outcome.start_error = "Unable to open the display";
      return outcome;
    }
    make_context();
    // The configured windows exist (hidden) during the set-up, but load their pages only once
    // it has succeeded: a second instance waiting for the lock must not run the front end
    // against the first one's storage.
    for (const auto& w : config_.windows) {
      if (auto made = open_window(w, false); !made) {
        outcome.start_error = made.error();
        return outcome;
      }
    }
    g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
    g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);

    std::optional<std::string> setup_error;
    invoke_on_main([&] {
      if (handlers_.setup) {
        auto done = handlers_.setup(*this);
        if (!done) {
          setup_error = done.error();
          quit();
          return;
        }
      }
      for (const auto& w : config_.windows) {
        if (Window* win = find(w.label)) load(*win, w.url);
      }
    });
    running_ = true;
    gtk_main();
    running_ = false;

    if (setup_error) {
      outcome.setup_error = setup_error;
    } else if (handlers_.run_event) {
      handlers_.run_event(*this, RunEvent::kExit);
    }
    // Windows go before the loop's last turn, so no page outlives its view.
    auto windows = std::move(windows_);
    for (auto& [label, w] : windows) {
      if (w->page) {
        w->page->close();
        bridge_.detach(*w->page);
      }
      if (w->window) gtk_widget_destroy(w->window);
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    outcome.exit_code = exit_code_;
    outcome.restart = restart_;
    return outcome;
  }

  // --- AppHandle

  ShellKind kind() const override { return ShellKind::kWindow; }

  bool has_window(std::string_view label) const override { return window_exists(label); }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lk(mu_);
    return {labels_.begin(), labels_.end()};
  }

  std::vector<std::string> page_origins() const override { return {page_origin()}; }

  std::expected<void, std::string> show_window(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }

  std::expected<void, std::string> set_zoom(std::string_view label, double factor) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_set_zoom_level(w->view, factor);
    return {};
  }

  void emit(std::string_view event, const json& payload) override { bridge_.emit(event, payload); }
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    bridge_.emit_to(label, event, payload);
  }
  ListenId listen(std::string event,
                  std::function<void(const json&, std::string_view)> h) override {
    return bridge_.listen(std::move(event), std::move(h));
  }
  void unlisten(ListenId id) override { bridge_.unlisten(id); }

  void run_on_main(std::function<void()> fn) override { invoke_on_main(std::move(fn)); }
  void request_restart() override {
    restart_ = true;
    invoke_on_main([this] { quit(); });
  }
  void request_exit(int code) override {
    exit_code_ = code;
    invoke_on_main([this] { quit(); });
  }
  rt::Executor executor() override { return runtime_.executor(); }

  // --- BridgeHost

  bool window_exists(std::string_view label) const override {
    std::lock_guard lk(mu_);
    return labels_.contains(std::string(label));
  }

  std::expected<void, std::string> create_window(const WindowConfig& window,
                                                 const std::shared_ptr<Page>&) override {
    if (window_exists(window.label)) {
      return std::unexpected("a window with the label `" + window.label + "` already exists");
    }
    return open_window(window, true);
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }

 private:
  static std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window with the label `" + std::string(label) + "`");
  }

  void quit() {
    if (running_ && !quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }

  static gboolean on_signal(gpointer self) {
    static_cast<GtkShell*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void make_context() {
    WebKitWebsiteDataManager* data = nullptr;
    // The storage holds the front end's settings: private to the user like the rest of the
    // application data.
    if (config_.web_data_dir.empty() || !create_private_folders(config_.web_data_dir)) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const auto base = config_.web_data_dir.string();
      const auto cache = (config_.web_data_dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const auto hit =
        self->config_.assets ? self->config_.assets->lookup(path ? path : "/") : AssetTable::Hit{};
    if (!hit.asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The table lives for the whole process, so the stream can read it in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        hit.asset->bytes.data(), static_cast<gssize>(hit.asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(hit.asset->bytes.size()));
    const std::string type(hit.content_type());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!self->config_.content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  self->config_.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void load(Window& w, const std::string& url) {
    const std::string path = url.empty() || url.front() != '/' ? "/" + url : url;
    const std::string uri = page_origin() + path;
    webkit_web_view_load_uri(w.view, uri.c_str());
  }

  std::expected<void, std::string> open_window(const WindowConfig& cfg, bool load_now) {
    auto w = std::make_unique<Window>();
    w->label = cfg.label;
    w->shell = this;
    w->content = webkit_user_content_manager_new();
    const std::string script =
        "window.__HALVEX_INIT__={transport:'webkit',label:" + foundation::json::quote(cfg.label) +
        "};\n" + std::string(bridge_script());
    const std::string allow = origin_prefix() + "*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(w->content, "script-message-received::halvex",
                     G_CALLBACK(&GtkShell::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler(w->content, "halvex");

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings,
                                                std::getenv("HALVEX_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The shell has no zoom keys of its own: WebKitGTK binds none (Ctrl with +, - or 0, and
    // Ctrl with the wheel, reach the page), and the front end's zoom shortcuts call the zoom
    // commands. Touchpad swipes do not navigate either.
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Nothing typed into a page is kept by the shell: WebKitGTK saves passwords and form
    // entries only when its embedder does so on "submit-form", and this one does not.
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
    // Pages open further windows through the bridge only.
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkShell::on_create), nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), cfg.width, cfg.height);
    if (cfg.min_width || cfg.min_height) {
      GdkGeometry geometry{};
      geometry.min_width = cfg.min_width.value_or(1);
      geometry.min_height = cfg.min_height.value_or(1);
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(w->window), cfg.resizable);
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (cfg.visible) gtk_widget_show_all(w->window);

    if (load_now) load(*w, cfg.url);
    {
      std::lock_guard lk(mu_);
      labels_.insert(cfg.label);
    }
    windows_.emplace(cfg.label, std::move(w));
    return {};
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<Window*>(data);
    // A new document: the old one's replies, channels and subscriptions end here.
    if (w->page) {
      w->page->close();
      w->shell->bridge_.detach(*w->page);
      w->page.reset();
    }
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && std::string_view(uri).starts_with(origin_prefix())) {
      w->page = std::make_shared<ViewPage>(w->label, view);
      w->shell->bridge_.attach(w->page);
    }
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->page) return;  // not a page of our own origin
    const gchar* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !std::string_view(uri).starts_with(origin_prefix())) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::size_t len = std::strlen(text);
    w->shell->bridge_.receive(w->page, std::string_view(text, len));
    // Arguments may carry credentials.
    std::memset(text, 0, len);
    g_free(text);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->page) {
      w->page->close();
      self->bridge_.detach(*w->page);
      w->page.reset();
    }
    w->window = nullptr;
    const std::string label = w->label;
    {
      std::lock_guard lk(self->mu_);
      self->labels_.erase(label);
    }
    auto it = self->windows_.find(label);
    if (it != self->windows_.end()) {
      // Drop the record after this signal has returned: GTK still holds `w` here.
      auto owned = std::move(it->second);
      self->windows_.erase(it);
      g_object_unref(owned->content);
      invoke_on_main([owned = std::shared_ptr<Window>(std::move(owned))] {});
    }
    if (self->windows_.empty()) self->quit();  // the last window closed
  }

  ShellConfig config_;
  rt::Runtime& runtime_;
  Bridge bridge_;
  ShellHandlers handlers_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> labels_;  // any thread
  bool running_ = false;
  bool quitting_ = false;
  std::atomic<bool> restart_{false};
  std::atomic<int> exit_code_{0};
};

bool gtk_available() {
  return gtk_init_check(nullptr, nullptr);
}

Shell* make_gtk_shell(ShellConfig* config, rt::Runtime* runtime) {
  return new GtkShell(std::move(*config), *runtime);
}

}  // namespace
}  // namespace platform::shell

// The module's one entry, found by the program with dlsym.
extern "C" __attribute__((visibility("default"))) const platform::shell::WindowModuleEntry*
hz_window_shell_entry() {
  static const platform::shell::WindowModuleEntry entry{
      .abi = platform::shell::kWindowModuleAbi,
      .version = HZ_VERSION,
      .available = &platform::shell::gtk_available,
      .make = &platform::shell::make_gtk_shell,
  };
  return &entry;
}
