// platform/shell bridge: the command channel between pages and the shell, shared by both shell
// implementations. They differ only in transport (a WebKit message handler and script
// evaluation, or a WebSocket) and in what a window is; the texts, the permission checks, the
// event routing, the replies and the channels are all here.
//
// Wire texts (JSON, one message per text), page to shell:
//   {"kind":"invoke","id":7,"cmd":"broker_info","args":{...}}
//   {"kind":"listen","event":"backend-log"}   {"kind":"unlisten","event":"backend-log"}
//   {"kind":"emit","target":null|"<label>","event":"...","payload":...}
//   {"kind":"create_window","id":8,"label":"chart-1","options":{"url":"/chart-window?...",
//     "title":"...","width":900,"height":600}}
//   {"kind":"set_focus","id":9,"label":"main"}
// shell to page:
//   {"kind":"reply","id":7,"ok":true,"value":...} {"kind":"reply","id":7,"ok":false,"error":"..."}
//   {"kind":"event","event":"backend-log","payload":...}
//   {"kind":"channel","channel":3,"payload":...}
// and, for the browser shell's own use, {"kind":"zoom","factor":1.2} and {"kind":"focus"}.
// An `invoke` whose `cmd` begins with "plugin:" is one of the shell's own commands; listen,
// unlisten, emit, create_window and set_focus are the same commands in short form. Every shell
// command passes the permission policy for the calling window's label first.
//
// Thread safety: every member may be called from any thread. Shell commands that touch windows
// and the program's commands run on the main thread through BridgeHost::run_on_main.
#pragma once

#include "platform/shell/shell.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace platform::shell {

// One loaded document of a window. A reload or a navigation makes a new Page; the old one is
// closed and sends nothing more.
class Page {
 public:
  explicit Page(std::string label) : label_(std::move(label)) {}
  virtual ~Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  // Sends one text unless the page is closed. Any thread.
  void send(std::string text) {
    if (!closed_.load()) post(std::move(text));
  }
  void close() { closed_.store(true); }
  [[nodiscard]] bool closed() const { return closed_.load(); }

 protected:
  virtual void post(std::string text) = 0;

 private:
  std::string label_;
  std::atomic<bool> closed_{false};
};

// What the bridge needs of the shell it runs in.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual void run_on_main(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool window_exists(std::string_view label) const = 0;
  // Main thread: create the window a page asked for (the request is already checked).
  [[nodiscard]] virtual std::expected<void, std::string> create_window(
      const WindowConfig& window, const std::shared_ptr<Page>& opener) = 0;
  // Main thread: bring the window to the front.
  [[nodiscard]] virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
};

// True for a window label or event name: 1 to 200 characters of A-Z a-z 0-9 - / : _.
[[nodiscard]] bool valid_name(std::string_view name) noexcept;

// True when `url` is the front end's own chart window route: "/chart-window", optionally
// followed by "?" and a query (no fragment, no other path, nothing absolute).
[[nodiscard]] bool chart_window_url(std::string_view url) noexcept;

class Bridge {
 public:
  Bridge(const ShellConfig& config, BridgeHost& host);

  // The program's handlers and the handle given to them; set before any page attaches.
  void set_program(ShellHandlers* handlers, AppHandle* app);

  void attach(const std::shared_ptr<Page>& page);
  void detach(const Page& page);

  // One text from `page`. Malformed texts are dropped (answered with an error when they carry
  // a request id).
  void receive(const std::shared_ptr<Page>& page, std::string_view text);

  // Native side of the events (see AppHandle).
  void emit(std::string_view event, const nlohmann::json& payload, std::string_view source = {});
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload,
               std::string_view source = {});
  ListenId listen(std::string event,
                  std::function<void(const nlohmann::json&, std::string_view)> handler);
  void unlisten(ListenId id);

  // Sends `text` to every attached page of `label`; yields how many got it.
  std::size_t send_to_label(std::string_view label, const std::string& text);
  // The labels of the attached pages.
  [[nodiscard]] std::vector<std::string> attached_labels() const;

 private:
  void handle_shell_command(const std::shared_ptr<Page>& page, std::uint64_t id,
                            const std::string& cmd, const nlohmann::json& args, Reply reply);
  void subscribe(const Page& page, const std::string& event, bool on);
  void route_event(std::string_view target, std::string_view event, const nlohmann::json& payload,
                   std::string_view source);
  [[nodiscard]] std::expected<WindowConfig, std::string> window_request(
      const nlohmann::json& label, const nlohmann::json& options) const;

  const ShellConfig& config_;
  BridgeHost& host_;
  ShellHandlers* handlers_ = nullptr;
  AppHandle* app_ = nullptr;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::map<const Page*, std::set<std::string, std::less<>>> subscriptions_;
  struct NativeListener {
    std::string event;
    std::function<void(const nlohmann::json&, std::string_view)> handler;
  };
  std::map<ListenId, NativeListener> native_;
  ListenId next_listen_ = 1;
};

}  // namespace platform::shell
