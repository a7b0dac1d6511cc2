/*
 * Carries JSON texts between the pages of the program's windows and the shell. Bridge::receive
 * parses one text and either passes it to handle_shell_command, which checks the permission policy
 * first, or queues it on the main thread for the program's invoke handler. Answers go back through
 * Reply, whose copies share one State, so a request gets one answer. Events go through
 * route_event, which picks the subscribed pages and the native listeners under mu_ and calls them
 * after releasing it. A page must be attached before its listen requests take effect.
 */
#include "platform/shell/bridge.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace platform::shell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reply and Channel

struct Reply::State {
  std::shared_ptr<Page> page;
  std::uint64_t id = 0;
  std::atomic<bool> sent{false};

  void send(bool ok, const json& body) {
    // The exchange lets the first caller through and turns later ones away, even when two threads
    // answer at once. After ok(1), an error("x") sends nothing.
    if (sent.exchange(true) || !page) return;
    json msg = {{"kind", "reply"}, {"id", id}, {"ok", ok}};
    msg[ok ? "value" : "error"] = body;
    page->send(foundation::json::write(msg));
  }
  ~State() {
    // Runs when the last copy of the Reply is gone. A handler that drops its Reply unanswered
    // therefore still gives the page an error instead of leaving the request pending.
    if (!sent.load()) send(false, "The command ended without a reply");
  }
};

Reply::Reply(std::shared_ptr<Page> page, std::uint64_t id) : s_(std::make_shared<State>()) {
  s_->page = std::move(page);
  s_->id = id;
}

void Reply::ok(const json& value) const {
  if (s_) s_->send(true, value);
}

void Reply::error(std::string text) const {
  if (s_) s_->send(false, json(std::move(text)));
}

bool Reply::sent() const {
  // A default-made Reply has no State and counts as sent, since nothing can be answered through
  // it.
  return !s_ || s_->sent.load();
}

Channel Reply::channel(std::uint64_t id) const {
  return Channel(s_ ? s_->page : nullptr, id);
}

bool Channel::send(const json& payload) const {
  // The result only tells that the page was open at this check and was handed the text, not that
  // the text arrived.
  if (!page_ || page_->closed()) return false;
  page_->send(
      foundation::json::write(json{{"kind", "channel"}, {"channel", id_}, {"payload", payload}}));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Checks

bool valid_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Works on what follows the route: "/chart-window" leaves nothing and passes, "/chart-window?id=1"
// leaves a query and passes, while "/chart-windows" leaves "s" and fails because the next
// character must be "?".
bool chart_window_url(std::string_view url) noexcept {
  constexpr std::string_view kRoute = "/chart-window";
  if (!url.starts_with(kRoute)) return false;
  const auto rest = url.substr(kRoute.size());
  if (rest.empty()) return true;
  if (rest.front() != '?') return false;
  // The query stays a query: no fragment, no blanks or control bytes, no backslash.
  return std::none_of(rest.begin(), rest.end(), [](unsigned char c) {
    // The bytes are taken as unsigned, so UTF-8 bytes from 0x80 up pass. As signed chars they
    // would be negative and fall under the 0x20 limit.
    return c <= 0x20 || c == 0x7f || c == '#' || c == '\\';
  });
}

// ---------------------------------------------------------------------------------------------
// Bridge

namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";
constexpr std::string_view kEmit = "plugin:event|emit";
constexpr std::string_view kEmitTo = "plugin:event|emit_to";
constexpr std::string_view kCreateWindow = "plugin:webview|create_webview_window";
constexpr std::string_view kSetFocus = "plugin:window|set_focus";

std::optional<std::uint64_t> request_id(const json& msg) {
  auto it = msg.find("id");
  // Takes only whole numbers stored as unsigned, so -1, 7.5 and "7" all count as no id.
  if (it == msg.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

using foundation::json::find_member;
using foundation::json::string_member;

// A missing or null member yields the fallback and leaves bad alone. The flag is set but never
// cleared here, so a caller can read several sizes and test it once at the end.
std::optional<int> size_member(const json& obj, std::string_view key, int fallback_if_missing,
                               bool& bad) {
  const json* v = find_member(obj, key);
  if (!v || v->is_null()) return fallback_if_missing;
  if (!v->is_number()) {
    bad = true;
    return std::nullopt;
  }
  const double d = v->get<double>();
  // The range is tested before the cast and written as a negation, so a NaN would fail too. 900.7
  // becomes 900, while 0.5 and 16384.5 are refused.
  if (!(d >= 1 && d <= 16384)) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<int>(d);
}

}  // namespace

Bridge::Bridge(const ShellConfig& config, BridgeHost& host) : config_(config), host_(host) {}

// Both pointers are borrowed and stored without the lock, so they must stay valid as long as
// commands can run.
void Bridge::set_program(ShellHandlers* handlers, AppHandle* app) {
  handlers_ = handlers;
  app_ = app;
}

void Bridge::attach(const std::shared_ptr<Page>& page) {
  std::lock_guard lk(mu_);
  pages_.push_back(page);
}

void Bridge::detach(const Page& page) {
  std::lock_guard lk(mu_);
  std::erase_if(pages_, [&](const auto& p) { return p.get() == &page; });
  // Subscriptions are keyed by the page's address. An entry left behind could be taken over by a
  // later page allocated at the same address.
  subscriptions_.erase(&page);
}

std::vector<std::string> Bridge::attached_labels() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& p : pages_) {
    // Several pages may share one label, for example during a reload; the label is listed once, at
    // its first place in attach order.
    if (std::find(out.begin(), out.end(), p->label()) == out.end()) out.push_back(p->label());
  }
  return out;
}

std::size_t Bridge::send_to_label(std::string_view label, const std::string& text) {
  std::vector<std::shared_ptr<Page>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : pages_) {
      // Copying the shared pointers keeps each page alive if another thread detaches it before its
      // send, and lets the sends run without the lock.
      if (p->label() == label) targets.push_back(p);
    }
  }
  for (const auto& p : targets) p->send(text);
  return targets.size();
}

void Bridge::subscribe(const Page& page, const std::string& event, bool on) {
  std::lock_guard lk(mu_);
  // Only attached pages subscribe, so a page that went away leaves nothing behind.
  if (std::none_of(pages_.begin(), pages_.end(), [&](const auto& p) { return p.get() == &page; })) {
    return;
  }
  if (on) {
    // The events form a set, so listening twice to the same event is one subscription and a single
    // unlisten ends it.
    subscriptions_[&page].insert(event);
  } else if (auto it = subscriptions_.find(&page); it != subscriptions_.end()) {
    it->second.erase(event);
  }
}

// An empty target means every subscribed page, and an empty source means the event comes from the
// program itself. An event from page "main" reaches subscribed pages, "main" included, and the
// native listeners; one from the program reaches pages only.
void Bridge::route_event(std::string_view target, std::string_view event, const json& payload,
                         std::string_view source) {
  const std::string text =
      foundation::json::write(json{{"kind", "event"}, {"event", event}, {"payload", payload}});
  std::vector<std::shared_ptr<Page>> targets;
  std::vector<std::function<void(const json&, std::string_view)>> natives;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : pages_) {
      if (!target.empty() && p->label() != target) continue;
      auto it = subscriptions_.find(p.get());
      if (it != subscriptions_.end() && it->second.contains(event)) targets.push_back(p);
    }
    // The target is not looked at here: an event that a page sends to "chart-1" alone still
    // reaches the native listeners for its name.
    if (!source.empty()) {
      for (const auto& [id, l] : native_) {
        if (l.event == event) natives.push_back(l.handler);
      }
    }
  }
  for (const auto& p : targets) p->send(text);
  if (!natives.empty()) {
    // The task may run after this call returns, so it owns copies of the payload, the source and
    // the handlers. A handler removed in the meantime still gets this event.
    host_.run_on_main(
        [natives = std::move(natives), payload = json(payload), from = std::string(source)] {
          for (const auto& h : natives) h(payload, from);
        });
  }
}

void Bridge::emit(std::string_view event, const json& payload, std::string_view source) {
  route_event({}, event, payload, source);
}

void Bridge::emit_to(std::string_view label, std::string_view event, const json& payload,
                     std::string_view source) {
  route_event(label, event, payload, source);
}

ListenId Bridge::listen(std::string event,
                        std::function<void(const json&, std::string_view)> handler) {
  std::lock_guard lk(mu_);
  // Ids count up from 1 and are not reused, so a late unlisten cannot remove somebody else's
  // listener.
  const ListenId id = next_listen_++;
  native_.emplace(id, NativeListener{std::move(event), std::move(handler)});
  return id;
}

void Bridge::unlisten(ListenId id) {
  std::lock_guard lk(mu_);
  native_.erase(id);
}

std::expected<WindowConfig, std::string> Bridge::window_request(const json& label,
                                                                const json& options) const {
  if (!label.is_string() || !valid_name(label.get_ref<const std::string&>())) {
    return std::unexpected(std::string("invalid window label"));
  }
  WindowConfig w;
  w.label = label.get<std::string>();
  // An early answer only: the window is made later on the main thread, so two requests for
  // "chart-1" can both get past this point, and create_window has to decide between them.
  if (host_.window_exists(w.label)) {
    return std::unexpected("a window with the label `" + w.label + "` already exists");
  }
  auto url = string_member(options, "url");
  if (!url || !chart_window_url(*url)) {
    return std::unexpected(std::string("only the chart window route may be opened in a window"));
  }
  w.url = *url;
  const json* title = find_member(options, "title");
  if (title && !title->is_null() && !title->is_string()) {
    return std::unexpected(std::string("invalid window title"));
  }
  w.title = title && title->is_string() ? title->get<std::string>() : config_.product_name;
  bool bad = false;
  // size_member yields no value only after setting bad, so the 0 never leaves this method: the
  // check below returns an error first.
  w.width = size_member(options, "width", 1200, bad).value_or(0);
  w.height = size_member(options, "height", 800, bad).value_or(0);
  const json* minw = find_member(options, "minWidth");
  const json* minh = find_member(options, "minHeight");
  // Unlike width and height, a minimum has no default. It stays unset when the page gives none, so
  // the fallback 0 is not used.
  if (minw && !minw->is_null()) w.min_width = size_member(options, "minWidth", 0, bad);
  if (minh && !minh->is_null()) w.min_height = size_member(options, "minHeight", 0, bad);
  if (bad) return std::unexpected(std::string("invalid window size"));
  w.center = true;
  w.visible = true;
  return w;
}

void Bridge::handle_shell_command(const std::shared_ptr<Page>& page, std::uint64_t,
                                  const std::string& cmd, const json& args, Reply reply) {
  const std::string& label = page->label();
  // Comes before any argument is read, so a refused caller learns nothing about whether its
  // arguments were valid.
  if (!config_.policy.allows(cmd, label)) {
    reply.error(PermissionPolicy::refusal(cmd, label));
    return;
  }
  if (cmd == kListen || cmd == kUnlisten) {
    auto event = string_member(args, "event");
    if (!event || !valid_name(*event)) return reply.error("invalid event name");
    subscribe(*page, *event, cmd == kListen);
    return reply.ok(nullptr);
  }
  if (cmd == kEmit || cmd == kEmitTo) {
    auto event = string_member(args, "event");
    if (!event || !valid_name(*event)) return reply.error("invalid event name");
    const json* payload = find_member(args, "payload");
    // An event sent without a payload is delivered with a null one.
    const json none;
    if (cmd == kEmit) {
      emit(*event, payload ? *payload : none, label);
    } else {
      auto target = string_member(args, "target");
      // The name check also refuses an empty target, which route_event would take as every page.
      if (!target || !valid_name(*target)) return reply.error("invalid target label");
      emit_to(*target, *event, payload ? *payload : none, label);
    }
    return reply.ok(nullptr);
  }
  if (cmd == kCreateWindow) {
    const json* l = find_member(args, "label");
    const json* o = find_member(args, "options");
    auto window = window_request(l ? *l : json(), o ? *o : json::object());
    if (!window) return reply.error(window.error());
    // The task holds its own copy of the reply and answers once the window is made or refused. If
    // the task is dropped without running, the State destructor answers.
    host_.run_on_main([this, page, window = std::move(*window), reply] {
      auto made = host_.create_window(window, page);
      if (made) {
        reply.ok(nullptr);
      } else {
        reply.error(made.error());
      }
    });
    return;
  }
  if (cmd == kSetFocus) {
    const json* l = find_member(args, "label");
    // Without a label the page focuses its own window.
    std::string target = label;
    if (l && !l->is_null()) {
      if (!l->is_string() || !valid_name(l->get_ref<const std::string&>())) {
        return reply.error("invalid window label");
      }
      target = l->get<std::string>();
    }
    host_.run_on_main([this, target = std::move(target), reply] {
      auto done = host_.focus_window(target);
      if (done) {
        reply.ok(nullptr);
      } else {
        reply.error(done.error());
      }
    });
    return;
  }
  if (cmd == "plugin:app|version") return reply.ok(config_.version);
  if (cmd == "plugin:app|name") return reply.ok(config_.product_name);
  if (cmd == "plugin:app|identifier") return reply.ok(config_.identifier);
  reply.error("command " + cmd + " not found");
}

void Bridge::receive(const std::shared_ptr<Page>& page, std::string_view text) {
  if (page->closed()) return;
  auto parsed = foundation::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  json& msg = *parsed;
  const auto kind = string_member(msg, "kind");
  if (!kind) return;
  const auto id = request_id(msg);

  if (*kind == "invoke") {
    if (!id) return;
    // Made before the other checks, so that each failure from here on is answered under the
    // request's id.
    Reply reply(page, *id);
    auto cmd = string_member(msg, "cmd");
    if (!cmd || cmd->empty()) return reply.error("invalid command name");
    // Shared because std::function copies its closure: a copy then costs a pointer, not the whole
    // JSON tree.
    auto args = std::make_shared<json>(json::object());
    if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) {
      if (!it->is_object()) return reply.error("invalid args for command " + *cmd);
      *args = std::move(*it);
    }
    if (cmd->starts_with("plugin:")) {
      return handle_shell_command(page, *id, *cmd, *args, reply);
    }
    host_.run_on_main([this, cmd = *cmd, args, label = page->label(), reply] {
      Invocation inv{cmd, args, label, reply};
      // The handler returns false for a command it does not know. When it returns true it may keep
      // a copy of the reply and answer later.
      const bool taken = handlers_ && handlers_->invoke && app_ && handlers_->invoke(*app_, inv);
      if (!taken) reply.error("command " + cmd + " not found");
    });
    return;
  }

  // The short forms carry the same arguments as their shell commands.
  Reply reply = id ? Reply(page, *id) : Reply();
  // The whole message serves as the arguments, since event, payload, target, label and options sit
  // at its top level. Without an id the Reply is empty and its answers go nowhere.
  if (*kind == "listen" || *kind == "unlisten") {
    handle_shell_command(page, 0, std::string(*kind == "listen" ? kListen : kUnlisten), msg, reply);
  } else if (*kind == "emit") {
    const json* target = find_member(msg, "target");
    const bool to_one = target && !target->is_null();
    handle_shell_command(page, 0, std::string(to_one ? kEmitTo : kEmit), msg, reply);
  } else if (*kind == "create_window") {
    // Dropped without an id, because the page could not be told whether the window was made.
    if (!id) return;
    handle_shell_command(page, *id, std::string(kCreateWindow), msg, reply);
  } else if (*kind == "set_focus") {
    if (!id) return;
    handle_shell_command(page, *id, std::string(kSetFocus), msg, reply);
  }
}

}  // namespace platform::shell
