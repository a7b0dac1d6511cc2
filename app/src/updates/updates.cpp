/*
 * Answers the frontend's update commands. Each command call builds its settings afresh from the
 * environment and passes them on by value; checking and installing then turn them into an Updater
 * through one shared helper, so both use the same endpoint and version rule. Listing versions goes
 * through its own HTTP client and checks the reply field by field. Installing runs check,
 * download, verify and install in that order under one lock, streaming events to the caller on the
 * way. Failures travel back as text in the command's result.
 */
#include "app/src/updates/updates.h"

#include "app/src/config.h"
#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/url.h"
#include "platform/install.h"
#include "platform/shell/relaunch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace app::updates {
namespace net = foundation::net;
namespace rt = foundation::runtime;
using foundation::json::find_member;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A variable set to the empty string counts as unset, so it cannot blank out a built-in value. The
// result is a copy because the pointer from getenv may not survive a later change to the
// environment.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(fallback);
}

// Chosen at compile time, so it names the architecture this binary was built for. On other
// processors "unknown" is what ends up in the service requests.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Why the service address may not be used, if it may not: the releases come over TLS, or from
// a stand-in on this machine.
std::optional<std::string> service_problem(std::string_view base_url) {
  auto url = net::parse_url(base_url);
  if (!url) return url.error().message;
  if (url->scheme == "https") return std::nullopt;
  const bool loopback =
      url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
  if (url->scheme == "http" && loopback) return std::nullopt;
  return std::string("the update service must be an https:// address");
}

// Copies the known fields one by one, so unknown members of the entry are dropped and the first
// missing or mistyped field ends the read with an error. The ordered object keeps the fields in
// the order they are written here.
std::expected<ordered_json, std::string> read_version_info(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a version entry is not an object"));
  ordered_json out;
  auto required_text = [&](const char* name) -> std::expected<void, std::string> {
    const json* m = find_member(v, name);
    if (m == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!m->is_string()) return std::unexpected(fmt::format("`{}` is not text", name));
    out[name] = m->get<std::string>();
    return {};
  };
  // Absent and null are treated alike, and both write an explicit null, so the key is present in
  // every entry that is returned. Any other type is an error and is not turned into null.
  auto optional_text = [&](const char* name) -> std::expected<void, std::string> {
    const json* m = find_member(v, name);
    if (m == nullptr || m->is_null()) {
      out[name] = nullptr;
    } else if (m->is_string()) {
      out[name] = m->get<std::string>();
    } else {
      return std::unexpected(fmt::format("`{}` is not text", name));
    }
    return {};
  };
  if (auto r = required_text("version"); !r) return std::unexpected(r.error());
  if (auto r = required_text("channel"); !r) return std::unexpected(r.error());
  const json* enabled = find_member(v, "enabled");
  if (enabled == nullptr) return std::unexpected(std::string("missing field `enabled`"));
  if (!enabled->is_boolean()) return std::unexpected(std::string("`enabled` is not a boolean"));
  out["enabled"] = enabled->get<bool>();
  if (auto r = optional_text("notes"); !r) return std::unexpected(r.error());
  if (auto r = optional_text("pubDate"); !r) return std::unexpected(r.error());
  if (auto r = required_text("platform"); !r) return std::unexpected(r.error());
  if (auto r = required_text("filename"); !r) return std::unexpected(r.error());
  if (auto r = required_text("url"); !r) return std::unexpected(r.error());
  const json* size = find_member(v, "size");
  if (size == nullptr || size->is_null()) {
    out["size"] = nullptr;
  } else if (size->is_number_unsigned()) {
    // Read as 64-bit unsigned, so sizes beyond 4 GiB keep their value. The next branch takes a
    // non-negative number that the parser stored as signed; -1 and 1.5 fall through to the error.
    out["size"] = size->get<std::uint64_t>();
  } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    out["size"] = static_cast<std::uint64_t>(size->get<std::int64_t>());
  } else {
    return std::unexpected(std::string("`size` is not an unsigned integer"));
  }
  if (auto r = optional_text("sha256"); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ordered_json, std::string> read_versions(std::string_view body,
                                                       std::string_view installed) {
  auto parsed = foundation::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json& r = *parsed;
  if (!r.is_object()) return std::unexpected(std::string("the reply is not a JSON object"));
  const json* current = find_member(r, "currentVersion");
  if (current == nullptr) return std::unexpected(std::string("missing field `currentVersion`"));
  if (!current->is_string()) return std::unexpected(std::string("`currentVersion` is not text"));
  ordered_json out;
  // The service must send `currentVersion` as text, but its value is not used: the reply carries
  // the version this program knows itself to be.
  out["currentVersion"] = std::string(installed);
  const json* latest = find_member(r, "latestStable");
  if (latest == nullptr || latest->is_null()) {
    out["latestStable"] = nullptr;
  } else if (latest->is_string()) {
    out["latestStable"] = latest->get<std::string>();
  } else {
    return std::unexpected(std::string("`latestStable` is not text"));
  }
  const json* versions = find_member(r, "versions");
  if (versions == nullptr) return std::unexpected(std::string("missing field `versions`"));
  if (!versions->is_array()) return std::unexpected(std::string("`versions` is not an array"));
  out["versions"] = ordered_json::array();
  // One bad entry fails the whole list; no partial list is returned. An empty array is valid and
  // gives an empty list.
  for (const auto& v : *versions) {
    auto info = read_version_info(v);
    if (!info) return std::unexpected(std::move(info.error()));
    out["versions"].push_back(std::move(*info));
  }
  return out;
}

// The updater for one call, as `updates_check` and `updates_install` both make it.
std::expected<Updater, std::string> make_updater(const UpdateSettings& s,
                                                 const std::optional<std::string>& target) {
  // Stays empty when no target is given. A target that does not parse is reported here, before the
  // endpoint is built or any request is made.
  std::optional<Version> wanted;
  if (target) {
    auto v = parse_version(*target);
    if (!v) return std::unexpected("Invalid update version: " + v.error());
    wanted = std::move(*v);
  }
  auto endpoint = updater_endpoint(s, target);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  UpdaterOptions o;
  o.endpoints = {std::move(*endpoint)};
  o.current_version = s.current_version;
  o.target = s.target;
  o.arch = s.arch;
  o.timeout = s.timeout;
  o.public_key = s.public_key;
  o.require_signed_version = s.require_signed_version;
  o.chunk_bytes = s.chunk_bytes;
  o.extra_ca_file = s.extra_ca_file;
  // Without a target the rule stays empty, and the Updater then accepts only a newer release. The
  // lambda holds its own copy of the version because it is called after this function has
  // returned.
  if (wanted) {
    o.version_rule = [wanted = *wanted](const Version& installed, const Version& release) {
      return accepts_target_version(wanted, installed, release);
    };
  }
  return Updater::build(std::move(o));
}

// Without data the "data" key is left out, not set to null: {"event":"Finished"} against
// {"event":"Progress","data":{"chunkLength":4194304}}.
ordered_json download_event(std::string_view kind, std::optional<ordered_json> data) {
  ordered_json e;
  e["event"] = kind;
  if (data) e["data"] = std::move(*data);
  return e;
}

}  // namespace

UpdateSettings UpdateSettings::from_environment() {
  UpdateSettings s;
  std::string base = env_or("HALVEX_UPDATES_URL", kDefaultServiceUrl);
  while (base.ends_with('/')) base.pop_back();
  s.base_url = std::move(base);
  s.public_key = env_or("HALVEX_UPDATES_PUBLIC_KEY", app_config().updater.public_key);
  s.require_signed_version = app_config().updater.require_signed_version;
  s.current_version = std::string(app_config().identity.version);
  s.target = "linux";
  s.arch = std::string(build_arch());
  // Only an absolute path overrides the folder; a relative or empty value is ignored and the
  // running program's folder is used. If that is unknown too, install_dir stays empty.
  if (const char* dir = std::getenv("HALVEX_UPDATES_INSTALL_DIR");
      dir != nullptr && dir[0] == '/') {
    s.install_dir = dir;
  } else if (auto running = platform::running_program_dir()) {
    s.install_dir = *running;
  }
  if (auto home = platform::user_data_home()) s.data_home = *home;
  return s;
}

std::expected<std::string, std::string> updater_endpoint(
    const UpdateSettings& settings, const std::optional<std::string>& target_version) {
  // The double braces are literal text here; the Updater fills them in before the request.
  std::string text = settings.base_url + "/api/update/{{target}}/{{arch}}/{{current_version}}";
  auto url = net::parse_url(text);
  if (!url) return std::unexpected("Invalid updater endpoint: " + url.error().message);
  if (auto problem = service_problem(settings.base_url)) {
    return std::unexpected("Invalid updater endpoint: " + *problem);
  }
  // Added after the checks, so they cover only the address and path. Form encoding keeps
  // characters such as "+" in a version from being read as a space.
  if (target_version) text += "?" + net::form_encode_pairs({{"version", *target_version}});
  return text;
}

bool accepts_target_version(const Version& target, const Version& installed,
                            const Version& release) {
  return release == target && !(installed == target);
}

// Answers from the settings alone, without a request, so a base address that the other commands
// would refuse is still reported.
json updates_app_info(const UpdateSettings& s) {
  ordered_json info;
  info["currentVersion"] = s.current_version;
  info["target"] = s.target;
  info["arch"] = s.arch;
  info["updaterBaseUrl"] = s.base_url;
  return foundation::json::embed_record(info);
}

// The settings are taken by value so that the coroutine owns them across its suspension; a
// reference could dangle once the caller returns.
rt::Task<CommandResult> updates_list_versions(UpdateSettings s) {
  const std::string url =
      fmt::format("{}/api/versions?{}", s.base_url,
                  net::form_encode_pairs({{"target", s.target}, {"arch", s.arch}}));
  if (auto problem = service_problem(s.base_url)) {
    co_return std::unexpected("failed to fetch versions: " + *problem);
  }
  net::HttpClientOptions http;
  http.timeout = s.timeout;
  http.extra_ca_file = s.extra_ca_file;
  auto client = net::HttpClient::create(std::move(http));
  if (!client) co_return std::unexpected(std::move(client.error().message));
  auto reply = co_await client->send(net::HttpRequest::get(url));
  if (!reply) co_return std::unexpected("failed to fetch versions: " + reply.error().message);
  if (reply->status < 200 || reply->status > 299) {
    // The reason follows the number only when there is one, for example "status 404 Not Found"; an
    // unlisted code ends at the number with no trailing space.
    const auto reason = net::reason_phrase(reply->status);
    co_return std::unexpected(fmt::format("versions endpoint returned status {}{}{}", reply->status,
                                          reason.empty() ? "" : " ", reason));
  }
  auto versions = read_versions(reply->body, s.current_version);
  if (!versions)
    co_return std::unexpected("failed to parse versions response: " + versions.error());
  co_return foundation::json::embed_record(*versions);
}

// Having no acceptable release is a normal answer, with `available` false and the release fields
// null. Errors are left for a bad target, a refused address or a failed check.
rt::Task<CommandResult> updates_check(UpdateSettings s, std::optional<std::string> target) {
  auto updater = make_updater(s, target);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected(std::move(found.error()));
  ordered_json status;
  status["available"] = found->has_value();
  status["currentVersion"] = s.current_version;
  status["version"] = nullptr;
  status["date"] = nullptr;
  status["body"] = nullptr;
  status["target"] = nullptr;
  if (const auto& r = *found) {
    status["version"] = r->version;
    if (r->pub_date) {
      // A date that cannot be read as RFC 3339 leaves `date` null and does not fail the check.
      if (auto date = display_date(*r->pub_date)) status["date"] = *date;
    }
    if (r->notes) status["body"] = *r->notes;
    status["target"] = r->target;
  }
  co_return foundation::json::embed_record(status);
}

rt::Task<CommandResult> updates_install(UpdateSettings s, std::shared_ptr<InstallLock> lock,
                                        std::string window, std::optional<std::string> target,
                                        std::function<void(const json&)> send,
                                        AfterInstall after_install) {
  if (window != "main")
    co_return std::unexpected(std::string("Install updates from the main window."));
  // The guard lives in the coroutine's frame, so the lock is held across every await below and
  // released on each return path, errors included.
  auto guard = lock->mutex.try_lock();
  if (!guard) co_return std::unexpected(std::string("An update is already installing."));
  auto updater = make_updater(s, target);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  // The service is asked again instead of taking a release from the caller, so what gets installed
  // is what the version rule accepts now. Here finding none is an error, unlike in updates_check.
  auto found = co_await updater->check();
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->has_value())
    co_return std::unexpected(std::string("selected version is not installable"));
  const Release release = **found;

  // Makes the first chunk send Started before its own Progress. A 10 MiB package in 4 MiB pieces
  // gives Started, then Progress with 4194304, 4194304 and 2097152, then Finished.
  bool started = false;
  const ChunkCallback on_chunk = [&started, &send](std::size_t chunk,
                                                   std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      ordered_json data;
      data["contentLength"] = total ? json(*total) : json(nullptr);
      send(foundation::json::embed_record(download_event("Started", std::move(data))));
    }
    ordered_json data;
    data["chunkLength"] = chunk;
    send(foundation::json::embed_record(download_event("Progress", std::move(data))));
  };
  // Finished marks the end of the download only. Verification and installation come after it and
  // can still fail, which the caller learns from the command's result.
  const std::function<void()> on_finish = [&send] {
    send(foundation::json::embed_record(download_event("Finished", std::nullopt)));
  };
  // The release and both callbacks are passed by reference, and the callbacks refer to `started`
  // and `send`; all of them are held in this coroutine's frame, which outlasts the awaited
  // download.
  auto package = co_await updater->download(release, on_chunk, on_finish);
  if (!package) co_return std::unexpected(std::move(package.error()));
  // Nothing of the package is unpacked or run before its signature holds.
  if (auto verified = updater->verify(release, *package); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  // Moves the bytes into the job to avoid copying a large package, so `package` must not be read
  // after this point. That is why verification has to come first.
  auto work = [bytes = std::move(*package),
               paths = platform::InstallPaths{s.install_dir, s.data_home}] {
    return platform::install_package(bytes, paths);
  };
  // Unpacking is blocking file work, so it runs off the runtime's own threads while this coroutine
  // waits.
  auto installed = co_await rt::spawn_blocking(std::move(work));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Reached only after a successful install, with the path that install_package returned. An empty
  // callback is allowed and skips this step.
  if (after_install) after_install(*installed);
  co_return json(nullptr);
}

void register_update_commands(Dispatcher& d, App& app) {
  d.on("updates_app_info", [](const CommandCall&) -> CommandResult {
    return updates_app_info(UpdateSettings::from_environment());
  });
  d.on_task("updates_list_versions", [](CommandCall) -> rt::Task<CommandResult> {
    return updates_list_versions(UpdateSettings::from_environment());
  });
  d.on_task("updates_check", [](CommandCall call) -> rt::Task<CommandResult> {
    return updates_check(UpdateSettings::from_environment(),
                         call.args.optional_text("targetVersion"));
  });
  // A plain function that returns the task, not a coroutine itself, so its captured `app` is used
  // only before the task is handed back. `app` must outlive the registration on the dispatcher.
  d.on_task("updates_install", [&app](CommandCall call) -> rt::Task<CommandResult> {
    auto lock = app.states.get<InstallLock>();
    if (!lock) lock = std::make_shared<InstallLock>();  // the start-up registers one
    const auto channel = call.args.channel("onEvent");
    auto send = [channel](const json& event) { (void)channel.send(event); };
    auto* shell = call.app;
    auto restart = [shell](const std::filesystem::path& program) {
      // Set before the restart is requested, so that the restart already finds the new program.
      // The request itself is posted to the main thread, since this callback runs wherever the
      // install task resumed.
      platform::shell::set_relaunch_program(program.string());
      shell->run_on_main([shell] { shell->request_restart(); });
    };
    return updates_install(UpdateSettings::from_environment(), std::move(lock), call.window,
                           call.args.optional_text("targetVersion"), std::move(send),
                           std::move(restart));
  });
}

}  // namespace app::updates
