// fake-updates: the fake update service as a program of its own, for the browser tests. It
// publishes three releases for an installed 0.1.2 (linux, x86_64): 0.2.0 (stable, with notes and
// a date), 0.1.0 (stable, older) and 0.3.0-beta.1 (beta, its signature made over other bytes).
// Each package's program is a script that starts PROGRAM (the first argument) with the
// arguments it was given, so that installing a release and restarting brings the same program
// back. It prints one JSON line {"url": ..., "publicKey": ...} on stdout and runs until a
// signal arrives or its standard input is closed.
#include "testing/fakes/fake_program.h"
#include "testing/fakes/updates/fake_updates.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace u = testing::fakes::updates;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-updates PROGRAM\n");
    return 2;
  }
  const auto stop = testing::fakes::block_stop_signals();

  auto service = u::FakeUpdateService::create();
  if (!service) {
    std::fprintf(stderr, "fake-updates: %s\n", service.error().c_str());
    return 1;
  }
  const std::string script = "#!/bin/sh\nexec '" + std::string(argv[1]) + "' \"$@\"\n";
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Halvex Zurove\nExec=halvex-zurove\n"
      "Icon=com.halvex.quennovar\n";
  auto package = [&](const std::string& version) {
    return u::make_package({{"halvex-zurove", script, true},
                            {"VERSION", version + "\n", false},
                            {"share/applications/com.halvex.quennovar.desktop", entry, false}});
  };
  u::FakeRelease stable{.version = "0.2.0",
                        .notes = "Faster option chain.\nFixes the login page.",
                        .pub_date = "2026-01-15T09:30:00Z",
                        .package = package("0.2.0")};
  u::FakeRelease older{.version = "0.1.0", .package = package("0.1.0")};
  u::FakeRelease beta{.version = "0.3.0-beta.1",
                      .channel = "beta",
                      .package = package("0.3.0-beta.1"),
                      .fault = u::SignatureFault::kOtherBytes};
  for (auto* r : {&stable, &older, &beta}) {
    if (auto ok = (*service)->publish(*r); !ok) {
      std::fprintf(stderr, "fake-updates: %s\n", ok.error().c_str());
      return 1;
    }
  }
  // Each reply a little late, so that the page shows its progress line.
  (*service)->set_serve_options({.piece_delay = std::chrono::milliseconds(300)});
  const nlohmann::json line{{"url", (*service)->base_url()},
                            {"publicKey", (*service)->public_key()}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);

  testing::fakes::wait_until_stopped(stop);
  return 0;
}
