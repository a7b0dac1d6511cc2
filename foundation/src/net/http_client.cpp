// The HTTP client: one libcurl multi handle per client, driven by one thread of its own.
#include "foundation/src/net/http_client.h"

#include "foundation/src/text/ascii.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace foundation::net {

namespace asio = boost::asio;
using Result = std::expected<HttpResponse, HttpError>;

namespace {

HttpError http_error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

// A failure before the transfer began: nothing of the request was written.
HttpError unsent_error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message), true};
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  std::string body;
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t max_bytes = 0;
  bool too_large = false;
  std::atomic<bool> cancelled{false};
  // send_at_most_once: requests begun on this transfer, the request bytes written before the
  // latest began, and whether a resend was refused.
  int attempts = 0;
  long written_before = 0;
  bool resend_refused = false;
  std::optional<runtime::CancellationToken> token;
  std::move_only_function<void(Result)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  bool should_stop() const {
    return cancelled.load(std::memory_order_relaxed) || (token && token->is_cancelled());
  }

  // libcurl counts the request bytes it handed to the connection, over every request it began
  // on this transfer; 0 means none was written. Driver thread only.
  bool nothing_written() const {
    long written = 0;
    return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK && written == 0;
  }
  // The failure of a transfer that was handed to libcurl.
  HttpError failure(HttpError::Kind kind, std::string message) const {
    return HttpError{kind, std::move(message), !resend_refused && nothing_written()};
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->max_bytes != 0 && t->response.body.size() + len > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes libcurl fail the transfer with CURLE_WRITE_ERROR
  }
  if (t->response.body.empty()) {
    // One reservation for the announced length (a large download otherwise regrows its body
    // dozens of times and briefly holds two copies); bounded by the transfer's limit, or by
    // kReserveCap when it has none, so an announced length cannot make us allocate at will.
    constexpr std::size_t kReserveCap = std::size_t{64} << 20;
    const std::size_t cap = t->max_bytes != 0 ? t->max_bytes : kReserveCap;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      // A body announced past the limit is refused at its first bytes rather than read up to it.
      if (t->max_bytes != 0 && static_cast<std::size_t>(announced) > t->max_bytes) {
        t->too_large = true;
        return 0;
      }
      if (static_cast<std::size_t>(announced) <= cap) {
        t->response.body.reserve(static_cast<std::size_t>(announced));
      }
    }
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100): keep only the last one's.
    t->response.headers = Headers();
    return len;
  }
  auto colon = line.find(':');
  if (line.empty() || colon == std::string_view::npos) return len;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->should_stop() ? 1 : 0;
}

// Runs before each request libcurl begins on a transfer: the first, and any resend after a
// reused connection died. A resend is let through only when nothing was written since the
// previous request began; libcurl counts every request byte handed to the connection,
// including a proxy's CONNECT.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  long written = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK) written = -1;
  if (t->attempts++ > 0 && (written < 0 || written != t->written_before)) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->written_before = written;
  return CURL_PREREQFUNC_OK;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::Cancelled;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::InvalidRequest;
    default:
      return HttpError::Kind::Other;
  }
}

bool valid_method(std::string_view m) {
  return valid_header_name(m);
}

}  // namespace

struct HttpClient::Shared {
  HttpClientOptions opts;
  std::string extra_ca_pem;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mu;
  std::deque<std::shared_ptr<Transfer>> incoming;
  bool stopping = false;

  // Driver thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  ~Shared() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    if (multi) curl_multi_cleanup(multi);
  }

  void wake() { curl_multi_wakeup(multi); }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->complete(std::unexpected(unsent_error(HttpError::Kind::Cancelled, "client shut down")));
      return;
    }
    wake();
  }

  void finish(const std::shared_ptr<Transfer>& t, Result r) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    if (t->complete) t->complete(std::move(r));
  }

  void finish_done(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      char* eff = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
      t->response.status = static_cast<int>(status);
      if (eff) t->response.url = eff;
      finish(t, std::move(t->response));
      return;
    }
    HttpError error;
    if (t->resend_refused) {
      error = http_error(HttpError::Kind::Other,
                         "connection lost after the request was sent; it was not sent again");
    } else if (t->too_large) {
      error = http_error(HttpError::Kind::TooLarge,
                         "response body larger than " + std::to_string(t->max_bytes) + " bytes");
    } else {
      std::string message = curl_easy_strerror(code);
      if (t->errbuf[0] != '\0') message += std::string(": ") + t->errbuf;
      error = t->failure(kind_of(code), std::move(message));
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    error.status = static_cast<int>(status);
    finish(t, std::unexpected(std::move(error)));
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> fresh;
      bool stop;
      {
        std::lock_guard lk(mu);
        fresh.swap(incoming);
        stop = stopping;
      }
      for (auto& t : fresh) {
        if (stop) {
          t->complete(
              std::unexpected(unsent_error(HttpError::Kind::Cancelled, "client shut down")));
          continue;
        }
        curl_multi_add_handle(multi, t->easy);
        active.emplace(t->easy, t);
      }
      if (stop) break;
      // Cancelled calls are removed at once, wherever they are in their exchange.
      std::vector<std::shared_ptr<Transfer>> cancelled;
      for (auto& [_, t] : active) {
        if (t->should_stop()) cancelled.push_back(t);
      }
      for (auto& t : cancelled) {
        finish(t, std::unexpected(t->failure(HttpError::Kind::Cancelled, "request cancelled")));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active.find(m->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        finish_done(t, m->data.result);
      }
      long wait_ms = 1000;
      curl_multi_timeout(multi, &wait_ms);
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      // Token cancellation has no wake-up of its own; look at tokens often while calls run.
      bool tokens = false;
      for (auto& [_, t] : active) tokens = tokens || t->token.has_value();
      if (tokens && wait_ms > 50) wait_ms = 50;
      int fds = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), &fds);
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      if (t->complete) {
        t->complete(std::unexpected(t->failure(HttpError::Kind::Cancelled, "client shut down")));
      }
    }
    active.clear();
  }
};

namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  if (pem->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already present is fine
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return CURLE_OK;
}

template <class T>
bool set(CURL* easy, CURLoption opt, T value) {
  return curl_easy_setopt(easy, opt, value) == CURLE_OK;
}

std::expected<std::shared_ptr<Transfer>, HttpError> build(const HttpClient::Shared& s,
                                                          HttpRequest req) {
  if (!valid_method(req.method)) {
    return std::unexpected(unsent_error(HttpError::Kind::InvalidRequest, "invalid method"));
  }
  auto t = std::make_shared<Transfer>();
  t->method = std::move(req.method);
  t->url = std::move(req.url);
  t->body = std::move(req.body);
  t->token = std::move(req.cancel);
  t->max_bytes = s.opts.max_response_bytes;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return std::unexpected(
          unsent_error(HttpError::Kind::InvalidRequest, "invalid header value for " + name));
    }
    has_content_type = has_content_type || text::iequals(name, "Content-Type");
    // "Name;" is libcurl's way of sending a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No automatic Expect: 100-continue (a one-second stall on servers that ignore it) and no
  // made-up form content type for bodies the caller did not label.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

  t->easy = curl_easy_init();
  if (!t->easy) {
    return std::unexpected(unsent_error(HttpError::Kind::Other, "curl_easy_init failed"));
  }
  CURL* e = t->easy;
  const auto& o = s.opts;
  const auto total = req.timeout.value_or(o.timeout);
  bool ok = set(e, CURLOPT_URL, t->url.c_str()) && set(e, CURLOPT_PRIVATE, t.get()) &&
            set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_ERRORBUFFER, t->errbuf) &&
            set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_WRITEFUNCTION, &on_body) && set(e, CURLOPT_WRITEDATA, t.get()) &&
            set(e, CURLOPT_HEADERFUNCTION, &on_header) && set(e, CURLOPT_HEADERDATA, t.get()) &&
            set(e, CURLOPT_XFERINFOFUNCTION, &on_progress) &&
            set(e, CURLOPT_XFERINFODATA, t.get()) && set(e, CURLOPT_NOPROGRESS, 0L) &&
            set(e, CURLOPT_TIMEOUT_MS,
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(total).count())) &&
            set(e, CURLOPT_HTTPHEADER, t->header_list) &&
            set(e, CURLOPT_HTTP_VERSION,
                o.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                        : static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.connect_timeout) {
    ok =
        ok &&
        set(e, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*o.connect_timeout).count()));
  }
  if (req.fresh_connection) {
    ok = ok && set(e, CURLOPT_FRESH_CONNECT, 1L) && set(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (o.accept_compressed) ok = ok && set(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!o.proxy.empty()) {
    ok = ok && set(e, CURLOPT_PROXY, o.proxy.c_str());
  } else if (!o.use_environment_proxy) {
    ok = ok && set(e, CURLOPT_PROXY, "");  // "" turns the environment's proxies off
  }
  if (o.follow_redirects) {
    ok = ok && set(e, CURLOPT_FOLLOWLOCATION, 1L) && set(e, CURLOPT_MAXREDIRS, o.max_redirects) &&
         set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.send_at_most_once) {
    ok = ok && set(e, CURLOPT_PREREQFUNCTION, &on_prereq) &&
         set(e, CURLOPT_PREREQDATA, static_cast<void*>(t.get())) &&
         set(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!o.user_agent.empty()) ok = ok && set(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (!s.extra_ca_pem.empty()) {
    ok = ok && set(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) &&
         set(e, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&s.extra_ca_pem));
  }
  const auto body_size = static_cast<curl_off_t>(t->body.size());
  if (t->method == "GET" && t->body.empty()) {
    ok = ok && set(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    ok = ok && set(e, CURLOPT_NOBODY, 1L);
  } else if (t->method == "POST") {
    ok = ok && set(e, CURLOPT_POST, 1L) && set(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size) &&
         set(e, CURLOPT_POSTFIELDS, t->body.c_str());
  } else {
    ok = ok && set(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    if (!t->body.empty()) {
      ok = ok && set(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size) &&
           set(e, CURLOPT_POSTFIELDS, t->body.c_str());
    }
  }
  if (!ok)
    return std::unexpected(unsent_error(HttpError::Kind::Other, "libcurl refused an option"));
  return t;
}

// Hands the transfer to the driver and completes on the awaiting task's executor.
template <class CompletionToken>
auto async_transfer(std::shared_ptr<HttpClient::Shared> s, std::shared_ptr<Transfer> t,
                    CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result)>(
      [s, t](auto handler) mutable {
        // The completion is posted from the driver thread: the caller's runtime is held until
        // that post is done, and a runtime being destroyed ends the transfer at once.
        // The hook holds the client weakly: released on the driver thread, it must never be
        // the client's last owner there (the driver would join itself).
        runtime::detail::BlockingHold hold(
            asio::get_associated_executor(handler),
            [ws = std::weak_ptr<HttpClient::Shared>(s), w = std::weak_ptr<Transfer>(t)] {
              auto tr = w.lock();
              auto client = ws.lock();
              if (tr && client) {
                tr->cancelled = true;
                client->wake();
              }
            });
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([s, w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
            if (auto tr = w.lock()) {
              tr->cancelled = true;
              s->wake();
            }
          });
        }
        t->complete = [h = std::move(handler), hold = std::move(hold)](Result r) mutable {
          {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
              asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(std::move(r));
            });
          }
          hold.release();
        };
        s->submit(std::move(t));
      },
      token);
}

}  // namespace

// --- HttpRequest

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

HttpRequest& HttpRequest::form(const QueryPairs& pairs) {
  body = form_encode_pairs(pairs);
  headers.set("Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

HttpRequest& HttpRequest::json_text(std::string json) {
  body = std::move(json);
  headers.set("Content-Type", "application/json");
  return *this;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

// --- HttpClient

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    return std::unexpected(http_error(HttpError::Kind::Other, "TLS client: libcurl init failed"));
  }
  auto s = std::make_shared<Shared>();
  if (!options.extra_ca_file.empty()) {
    std::ifstream in(options.extra_ca_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
      return std::unexpected(
          http_error(HttpError::Kind::Other, "CA file unreadable: " + options.extra_ca_file));
    }
    s->extra_ca_pem = text.str();
  }
  s->opts = std::move(options);
  s->multi = curl_multi_init();
  if (!s->multi)
    return std::unexpected(http_error(HttpError::Kind::Other, "curl_multi_init failed"));
  if (s->opts.max_cached_connections > 0 &&
      curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(s->opts.max_cached_connections)) != CURLM_OK) {
    return std::unexpected(http_error(HttpError::Kind::Other, "libcurl refused an option"));
  }
  s->thread = std::thread([raw = s.get()] { raw->run(); });
  HttpClient c;
  c.s_ = std::move(s);
  return c;
}

Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  auto s = s_;
  if (!s) co_return std::unexpected(unsent_error(HttpError::Kind::Other, "no client"));
  auto built = build(*s, std::move(request));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto t = std::move(*built);
  if (!t->token) co_return co_await async_transfer(s, t, asio::use_awaitable);
  // The token wakes the driver, which ends the transfer at once rather than at its next look; a
  // response already complete is returned, not reported as cancelled. No race: its losing
  // branch would unwind by an exception on every call.
  auto token = *t->token;
  if (token.is_cancelled()) {
    co_return std::unexpected(unsent_error(HttpError::Kind::Cancelled, "request cancelled"));
  }
  auto registration =
      token.on_cancel([ws = std::weak_ptr<HttpClient::Shared>(s), w = std::weak_ptr<Transfer>(t)] {
        auto tr = w.lock();
        auto client = ws.lock();
        if (tr && client) {
          tr->cancelled = true;
          client->wake();
        }
      });
  co_return co_await async_transfer(s, t, asio::use_awaitable);
}

}  // namespace foundation::net
