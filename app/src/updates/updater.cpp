/*
 * Asks update endpoints for a manifest, downloads the package it names in ranged pieces and checks
 * its signature. build prepares one immutable State that the operations share. check turns a
 * manifest into a Release, download fetches that release's url, and verify tests the bytes against
 * the release's signature and, if so configured, its version. The three steps are separate:
 * download does not verify, so a caller must run verify before using the package. Network and
 * format failures come back as text.
 */
#include "app/src/updates/updater.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace app::updates {
namespace fjson = foundation::json;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

// Never changed after build, so copies of an Updater can share it. build fills it by position, so
// the order of the members matters.
struct Updater::State {
  UpdaterOptions options;
  Version current;
  net::HttpClient client;
};

namespace {

// The search goes on after the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty, as empty text is found at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Gives "404 Not Found", or the bare number for a status without a known phrase.
std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Takes digits only, so signs, blanks and trailing text give nothing. A number too large for 64
// bits, such as 18446744073709551616, also gives nothing and does not wrap around.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Both ends are inclusive and count from zero, so a piece holds last - first + 1 bytes. `total` is
// empty when the server sends "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

// "bytes <first>-<last>/<total or *>"
std::optional<ContentRange> parse_content_range(std::string_view v) {
  // "bytes 200-249/250" gives first 200, last 249 and total 250.
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = plain_number(v.substr(0, dash));
  auto last = plain_number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const auto total = v.substr(slash + 1);
  if (total != "*") {
    r.total = plain_number(total);
    // The last byte's index must lie below the size: 249 fits a total of 250 but not one of 249.
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

// Reads only the entry for `key`, so a malformed entry for another platform does not matter. The
// text is copied into the Release, which does not depend on the parsed JSON.
std::expected<Release, std::string> read_manifest(std::string_view body, std::string_view key) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Could not read the update manifest: " + std::string(why));
  };
  auto parsed = foundation::json::parse(body);
  if (!parsed) return fail(parsed.error().message);
  const json& m = *parsed;
  if (!m.is_object()) return fail("it is not a JSON object");
  auto optional_text = [&](const json& o, const char* name,
                           std::optional<std::string>& out) -> bool {
    auto it = o.find(name);
    // An explicit null counts as an absent member; any other value that is not text fails the
    // manifest.
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  Release r;
  const auto* version = fjson::string_member(m, "version");
  if (version == nullptr) return fail("`version` is missing or not text");
  r.version = *version;
  if (!optional_text(m, "notes", r.notes)) return fail("`notes` is not text");
  if (!optional_text(m, "pub_date", r.pub_date)) return fail("`pub_date` is not text");
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) {
    return fail("`platforms` is missing or not an object");
  }
  auto entry = platforms->find(key);
  // The manifest itself is readable here, so this message leaves out the "Could not read" prefix.
  if (entry == platforms->end()) {
    return std::unexpected(fmt::format("The update manifest has no package for {}.", key));
  }
  if (!entry->is_object()) return fail(fmt::format("`platforms.{}` is not an object", key));
  const auto* url = fjson::string_member(*entry, "url");
  const auto* signature = fjson::string_member(*entry, "signature");
  if (url == nullptr) return fail(fmt::format("`platforms.{}.url` is missing", key));
  if (signature == nullptr) return fail(fmt::format("`platforms.{}.signature` is missing", key));
  r.target = std::string(key);
  r.url = *url;
  r.signature = *signature;
  return r;
}

bool two_digits(std::string_view s, std::size_t at) {
  // The length is tested first, so neither index can run past the end.
  return at + 2 <= s.size() && std::isdigit(static_cast<unsigned char>(s[at])) &&
         std::isdigit(static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

// Rewrites the timestamp without converting it to another zone: "2026-03-05T09:07:30.250Z" becomes
// "2026-03-05 9:07:30.25 +00:00:00". The hour loses its leading zero, and the fraction its
// trailing ones. Text of another form gives nothing.
std::optional<std::string> display_date(std::string_view t) {
  // yyyy-mm-ddThh:mm:ss[.fraction](Z|±hh:mm)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // These are the starts of the digit pairs; 0 and 2 together cover the four-digit year.
  for (std::size_t at : {0u, 2u, 5u, 8u, 11u, 14u, 17u}) {
    if (!two_digits(t, at)) return std::nullopt;
  }
  // Index 19 follows the seconds and exists because the text has at least 20 characters.
  std::size_t pos = 19;
  std::string fraction;
  if (t[pos] == '.') {
    ++pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) fraction += t[pos++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // A missing fraction shows as "0"; one of only zeros has already been cut down to a single "0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // The zone must be all that remains, so text after it, or no zone at all, is refused.
  const auto zone = t.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             two_digits(zone, 1) && two_digits(zone, 4)) {
    offset = fmt::format("{}{}:{}:00", zone[0], zone.substr(1, 2), zone.substr(4, 2));
  } else {
    return std::nullopt;
  }
  const int hour = (t[11] - '0') * 10 + (t[12] - '0');
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  const int minute = (t[14] - '0') * 10 + (t[15] - '0');
  const int second = (t[17] - '0') * 10 + (t[18] - '0');
  // Second 60 is let through for leap seconds.
  if (hour > 23 || month < 1 || month > 12 || day < 1 || day > 31 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return fmt::format("{} {}:{}.{} {}", t.substr(0, 10), hour, t.substr(14, 5), fraction, offset);
}

std::expected<Updater, std::string> Updater::build(UpdaterOptions options) {
  // Refused here because check would otherwise have nothing to ask and return an empty error text.
  if (options.endpoints.empty()) {
    return std::unexpected(std::string("The updater has no endpoint to ask."));
  }
  auto current = parse_version(options.current_version);
  if (!current) return std::unexpected("Invalid update version: " + current.error());
  net::HttpClientOptions http;
  http.timeout = options.timeout;
  http.accept_compressed = false;  // range offsets count the package's own bytes
  http.follow_redirects = true;
  http.extra_ca_file = options.extra_ca_file;
  http.user_agent = "halvex-zurove/" + options.current_version;
  // A package may come whole in one reply; the package's own bound is checked below with its
  // own message, so the transfer stops only just past it.
  http.max_response_bytes = options.max_package_bytes + 1;
  auto client = net::HttpClient::create(std::move(http));
  if (!client)
    return std::unexpected("Could not create the update client: " + client.error().message);
  Updater u;
  // The options are moved only now, after the client settings above have been copied from them.
  u.s_ = std::make_shared<const State>(
      State{std::move(options), std::move(*current), std::move(*client)});
  return u;
}

rt::Task<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  // This copy keeps the options and the client alive while the coroutine is suspended, even if the
  // Updater goes away meanwhile.
  const auto s = s_;
  const auto& o = s->options;
  const std::string key = o.target + "-" + o.arch;
  std::string last_error;
  // Endpoints are tried in order. A transport error or a status outside 200 to 299 moves on to the
  // next; the first successful reply settles the check, even if its manifest turns out to be
  // unreadable.
  for (const auto& endpoint : o.endpoints) {
    // A copy is filled in, so the configured template keeps its placeholders for the next check.
    std::string url = endpoint;
    replace_all(url, "{{target}}", o.target);
    replace_all(url, "{{arch}}", o.arch);
    replace_all(url, "{{current_version}}", o.current_version);
    auto request = net::HttpRequest::get(url);
    request.header("Accept", "application/json");
    auto reply = co_await s->client.send(std::move(request));
    if (!reply) {
      last_error = "Could not reach the update service: " + reply.error().message;
      continue;  // the next endpoint, if any
    }
    // 204 means there is no update, which is a success with no release.
    if (reply->status == 204) co_return std::optional<Release>();
    if (reply->status < 200 || reply->status > 299) {
      last_error = "Update manifest request failed with status: " + status_text(reply->status);
      continue;
    }
    auto release = read_manifest(reply->body, key);
    if (!release) co_return std::unexpected(std::move(release.error()));
    auto version = parse_version(release->version);
    if (!version) {
      co_return std::unexpected("Could not read the update manifest: `version` " + version.error());
    }
    // A configured rule replaces the comparison entirely, so it may also accept an equal or older
    // version. Without one, only a strictly higher precedence counts as an update.
    const bool accepted = o.version_rule ? o.version_rule(s->current, *version)
                                         : compare_precedence(*version, s->current) > 0;
    if (!accepted) co_return std::optional<Release>();
    co_return std::optional<Release>(std::move(*release));
  }
  // Reached only when no endpoint gave a usable reply; the text describes the last one tried.
  co_return std::unexpected(std::move(last_error));
}

// The coroutine keeps `release` and both callbacks by reference, so they must outlive the task.
rt::Task<std::expected<std::string, std::string>> Updater::download(
    const Release& release, const ChunkCallback& on_chunk,
    const std::function<void()>& on_finish) const {
  const auto s = s_;
  const auto& o = s->options;
  std::string package;
  std::optional<std::uint64_t> known_total;
  // Each round asks for the bytes after those already held. With pieces of 100 and a package of
  // 250, it asks for 0-99, 100-199 and 200-299; the last reply says 200-249/250, and 249 + 1
  // equals the total, so the loop ends.
  while (true) {
    auto request = net::HttpRequest::get(release.url);
    request.header("Accept", "application/octet-stream");
    request.header("Range",
                   fmt::format("bytes={}-{}", package.size(), package.size() + o.chunk_bytes - 1));
    auto reply = co_await s->client.send(std::move(request));
    if (!reply) co_return std::unexpected("Download failed: " + reply.error().message);
    std::optional<std::uint64_t> total;
    bool done = false;
    if (reply->status == 206) {
      const auto header = reply->headers.get("content-range");
      const auto range = header ? parse_content_range(*header) : std::nullopt;
      // A piece must begin exactly where the package stops and be as long as its header says, or
      // the bytes would be joined in the wrong place.
      if (!range || range->first != package.size() ||
          range->last - range->first + 1 != reply->body.size()) {
        co_return std::unexpected(std::string(
            "Download failed: the server sent a part of the package that was not asked for"));
      }
      total = range->total;
      // Remembered across rounds, because a 416 reply may end the download only if the size was
      // not told. With a known size it means bytes are still lacking, and it falls through to the
      // failure below.
      known_total = total;
      done = total && range->last + 1 == *total;
      // A piece shorter than asked for, of a package whose size the server does not say, is
      // the last one.
      if (!total && reply->body.size() < o.chunk_bytes) done = true;
    } else if (reply->status == 416 && (package.empty() || !known_total)) {
      // An empty package cannot satisfy any range; nor can the end of one whose size was not
      // told, when its last piece was a whole one.
      done = true;
      // The body of a 416 reply is not package data and must not be appended below.
      reply->body.clear();
    } else if (reply->status >= 200 && reply->status <= 299 && package.empty()) {
      // The whole package in one reply.
      if (const auto length = reply->headers.get("content-length")) total = plain_number(*length);
      // This branch needs an empty package: a whole body sent after some pieces would repeat bytes
      // already held, so it is treated as a failure.
      done = true;
    } else {
      co_return std::unexpected("Download request failed with status: " +
                                status_text(reply->status));
    }
    // Tested before appending, so the package never grows past the bound. An announced total that
    // is too large stops the download at its first piece.
    if (package.size() + reply->body.size() > o.max_package_bytes ||
        (total && *total > o.max_package_bytes)) {
      co_return std::unexpected(
          fmt::format("The update package is larger than {} bytes.", o.max_package_bytes));
    }
    if (!reply->body.empty()) {
      package += reply->body;
      // The callback gets the size of this piece, not the running sum, and the total only if the
      // server told it.
      if (on_chunk) on_chunk(reply->body.size(), total);
    }
    if (done) break;
    // The next offset comes from the package size, so a round that adds nothing would ask for the
    // same range again. A finished download with an empty last body has already left the loop
    // above.
    if (reply->body.empty()) {
      co_return std::unexpected(std::string("Download failed: the server sent an empty part"));
    }
  }
  // Runs only after a complete download; the failure paths return without calling it.
  if (on_finish) on_finish();
  co_return package;
}

std::expected<void, std::string> Updater::verify(const Release& release,
                                                 std::string_view package) const {
  const auto& o = s_->options;
  // The key is parsed at each call, so a malformed key is reported here and not by build.
  auto key = parse_public_key(o.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto file = base64_decode(release.signature);
  if (!file) {
    return std::unexpected(
        std::string("Invalid update signature: the manifest's signature is not base64 text"));
  }
  auto signature = parse_signature(*file);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The qualifier is needed, as a plain `verify` would name this member function.
  if (auto ok = updates::verify(*key, *signature, package); !ok) return ok;
  if (o.require_signed_version) {
    // Read only after the check above has shown that the trusted comment is signed.
    const auto signed_for = signed_version(*signature);
    if (!signed_for) {
      return std::unexpected(std::string(
          "The update signature does not specify the version it was signed for, which "
          "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
          "`requireSignedVersion`."));
    }
    const auto a = parse_version(*signed_for);
    const auto b = parse_version(release.version);
    // The manifest's version is not itself covered by the signature. If it claims 3.0.0 for a
    // package signed as 2.0.0, the two parsed versions differ and the package is refused. A
    // version that does not parse, on either side, is refused as well.
    if (!a || !b || !(*a == *b)) {
      return std::unexpected(
          fmt::format("The update signature was made for version {}, not for version {}.",
                      *signed_for, release.version));
    }
  }
  return {};
}

}  // namespace app::updates
