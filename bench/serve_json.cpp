// A trivial JSON route served by foundation/net, for load generators outside the process (wrk).
//
//   serve_json [--threads N] [--port P]
//
// Prints "listening on 127.0.0.1:<port>" once the socket is bound, then serves until stdin
// closes or the process is signalled.
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

bool parse_unsigned(std::string_view text, unsigned& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 0;
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool ok = i + 1 < argc;
    if (ok && arg == "--threads") {
      ok = parse_unsigned(argv[++i], threads);
    } else if (ok && arg == "--port") {
      ok = parse_unsigned(argv[++i], port) && port <= 65535;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: serve_json [--threads N] [--port P]\n");
      return 2;
    }
  }
  rt::Runtime runtime(threads);
  auto listener =
      net::Listener::bind(runtime.executor(), "127.0.0.1", static_cast<std::uint16_t>(port));
  if (!listener) {
    std::fprintf(stderr, "serve_json: %s\n", listener.error().message.c_str());
    return 1;
  }
  net::Router router;
  // The same bytes nginx is configured to send in bench/wrk_vs_nginx.sh.
  router.get("/json", [](net::Request) -> net::Task<net::Response> {
    co_return net::Response::json_text(200, R"({"data":[1,2,3],"success":true})");
  });
  rt::CancellationToken stop;
  auto task = rt::spawn(runtime.executor(), net::serve(*listener, router.handler(), {}, stop));
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop.cancel();
  (void)runtime.block_on(task.join());
  return 0;
}
