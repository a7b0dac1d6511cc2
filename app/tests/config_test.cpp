/*
 * Pins the values the application is built with: its identity, main window, permitted shell
 * commands, content security policy and embedded front end. Most checks compare with literals, so
 * an intended change to the configuration has to be made here as well. The last test instead
 * compares the embedded table with the folder HZ_FRONTEND_DIR names, which must still hold the
 * files that were embedded.
 */
#include "app/src/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace app {
namespace {

TEST(AppConfig, Identity) {
  const auto& id = app_config().identity;
  EXPECT_EQ(id.product_name, "Halvex Zurove");
  // Has to move together with the version in the configuration, or this test fails.
  EXPECT_EQ(id.version, "0.1.2");
  EXPECT_EQ(id.identifier, "com.halvex.quennovar");
  EXPECT_EQ(id.description, "Halvex Zurove - Trading Terminal");
  EXPECT_EQ(id.package_name, "halvex-zurove");
  EXPECT_TRUE(app_config().updater.require_signed_version);
  EXPECT_EQ(app_config().updater.install_mode, "passive");
}

TEST(AppConfig, OneMainWindowCreatedHiddenAt1600By940) {
  const auto& windows = app_config().windows;
  // Stops the test if the list is empty, as windows[0] would then be undefined behaviour.
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "/");
  EXPECT_EQ(w.title, "Halvex Zurove");
  EXPECT_EQ(w.width, 1600);
  EXPECT_EQ(w.height, 940);
  EXPECT_EQ(w.min_width, 1280);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_TRUE(w.center);
  // The page cannot reveal the window with plugin:window|show, which the permission table below
  // refuses even to main.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable);
}

TEST(PermissionCheck, TheShellsOwnCommandsByWindowLabel) {
  struct Case {
    const char* command;
    const char* label;
    bool allowed;
  };
  // A command passes only if both the label and the command are permitted. Labels are matched
  // whole and by case, so "mainx", "Main" and "xchart-1" fail. The chart pattern needs its hyphen
  // but nothing after it: "chart-" passes, "chart" does not.
  const Case cases[] = {
      // What the front end relies on, for the main window and every chart window.
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:event|emit_to", "main", true},
      {"plugin:event|emit", "main", true},
      {"plugin:webview|create_webview_window", "main", true},
      {"plugin:window|set_focus", "main", true},
      {"plugin:event|listen", "chart-", true},
      {"plugin:event|emit_to", "chart-0b9f2c3e-aaaa-4bbb-8ccc-1234567890ab", true},
      {"plugin:event|unlisten", "chart-x", true},
      {"plugin:window|set_focus", "chart-x", true},
      {"plugin:webview|create_webview_window", "chart-x", true},
      // Labels no pattern matches get none of them.
      {"plugin:event|listen", "chart", false},
      {"plugin:event|emit_to", "chart", false},
      {"plugin:event|listen", "mainx", false},
      {"plugin:event|listen", "main-2", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:event|listen", "", false},
      {"plugin:event|listen", "xchart-1", false},
      // Outside the core defaults, for every window.
      {"plugin:updater|check", "main", false},
      {"plugin:updater|download", "main", false},
      {"plugin:updater|install", "main", false},
      {"plugin:updater|download_and_install", "main", false},
      {"plugin:window|show", "main", false},
      {"plugin:window|hide", "chart-1", false},
      {"plugin:window|close", "chart-1", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|fly", "main", false},
      // The program's own commands are not the shell's.
      {"broker_info", "main", false},
  };
  for (const auto& c : cases) {
    // The quotes around the label keep the empty one visible in a failure message.
    EXPECT_EQ(shell_command_allowed(c.command, c.label), c.allowed)
        << c.command << " from `" << c.label << "`";
  }
}

TEST(ContentSecurityPolicy, OwnOriginAndLoopbackOnly) {
  const auto& csp = content_security_policy();
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The semicolon is part of the searched text and closes the list. Adding a second script source
  // after 'self' would break the match.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*;"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Loopback is listed with http and ws, so no https source should appear in any directive.
  EXPECT_EQ(csp.find("https:"), std::string::npos);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works in both directions: each file on disk must be in the table, and the counts must agree.
// With 12 files on disk and 13 in the table, each lookup would succeed and only the count would
// show the extra entry.
TEST(EmbeddedFrontEnd, HoldsTheBuiltFolderAndFallsBackToIndex) {
  const std::filesystem::path dir = HZ_FRONTEND_DIR;
  const auto& table = embedded_frontend();
  // Exactly the folder's files, each byte for byte.
  std::size_t on_disk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // generic_string uses forward slashes on every platform, so a sound file becomes
    // "/sounds/order-filled.mp3", the form the table is keyed by.
    const auto rel = "/" + std::filesystem::relative(e.path(), dir).generic_string();
    // The leading slash makes this match a dot name at any depth, file or folder. Skipping comes
    // before counting, or the totals would differ.
    if (rel.find("/.") != std::string::npos) continue;
    ++on_disk;
    const auto* asset = table.find(rel);
    ASSERT_NE(asset, nullptr) << rel;
    // Built with an explicit length, so zero bytes inside an asset are compared too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
              read_all(e.path()))
        << rel;
  }
  EXPECT_EQ(table.files().size(), on_disk);
  ASSERT_NE(table.find("/index.html"), nullptr);
  // None of these names a file of its own; they are routes the page handles, and a query string
  // does not change the result.
  for (const char* route : {"/", "/app", "/generate-master", "/chart-window",
                            "/chart-window?instrumentId=256265&underlying=NIFTY&optionType=SPOT"}) {
    const auto hit = table.lookup(route);
    ASSERT_NE(hit.asset, nullptr) << route;
    EXPECT_EQ(hit.asset->path, "/index.html") << route;
    EXPECT_EQ(hit.content_type(), "text/html; charset=utf-8") << route;
  }
  // The order sounds are embedded and served although no page asks for them.
  if (std::filesystem::exists(dir / "sounds" / "order-filled.mp3")) {
    const auto hit = table.lookup("/sounds/order-filled.mp3");
    ASSERT_NE(hit.asset, nullptr);
    // Tells a real hit from the index.html fallback, which would give a non-null asset as well.
    EXPECT_FALSE(hit.fallback);
    EXPECT_EQ(hit.content_type(), "audio/mpeg");
  }
}

}  // namespace
}  // namespace app
