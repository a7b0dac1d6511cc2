/*
 * Checks how permission names turn into allowed commands for window labels. A policy is built from
 * capabilities, each with a name, label patterns and permissions, and is then asked about one
 * command and one label at a time.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

TEST(LabelMatches, StarMatchesAnyRunOtherCharactersThemselves) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // The pattern must cover the whole label, and a star may stand for nothing, so "chart-*" matches
  // "chart-". In "aXXbYYc" the two stars of "a*b*c" take "XX" and "YY"; without the final "c"
  // there is no match.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"chart-*", "chart-", true},
      {"chart-*", "chart-1a2b", true},
      {"chart-*", "chart", false},
      {"chart-*", "xchart-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*-end", "start-end", true},
      {"*-end", "start-ends", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(PermissionPolicy, UnknownPermissionIsAConfigurationError) {
  auto policy = PermissionPolicy::build({{"cap", {"main"}, {"core:window:allow-fly"}}});
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error(), "unknown permission `core:window:allow-fly` in capability `cap`");
  // An unknown module is refused just like an unknown command of a known one.
  EXPECT_FALSE(PermissionPolicy::build({{"cap", {"main"}, {"core:nothing:default"}}}).has_value());
}

TEST(PermissionPolicy, CoreDefaultGrantsEveryCoreModulesDefaultSetAndNoMore) {
  auto policy = PermissionPolicy::build({{"cap", {"main"}, {"core:default"}}});
  ASSERT_TRUE(policy.has_value());
  // The expected list is computed from the module table, so it follows changes to the default
  // sets. It is sorted because the comparison depends on order.
  std::vector<std::string> expected;
  for (const auto& m : shell_command_modules()) {
    if (!m.name.starts_with("core:")) continue;
    for (const auto& c : m.default_set) expected.push_back(m.prefix + c);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(policy->granted_commands(), expected);
  EXPECT_FALSE(policy->allows("plugin:updater|check", "main"));
  EXPECT_FALSE(policy->allows("plugin:window|close", "main"));
}

TEST(PermissionPolicy, AllowAndDenySetsCombineAcrossCapabilities) {
  // "tool-1" matches both capabilities and "any" only the first, so the deny in the second takes
  // emit_to away from tool windows alone.
  auto policy = PermissionPolicy::build({
      {"base", {"*"}, {"core:event:default"}},
      {"extra", {"tool-*"}, {"core:window:allow-close", "core:event:deny-emit-to"}},
  });
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->allows("plugin:event|emit_to", "any"));
  EXPECT_FALSE(policy->allows("plugin:event|emit_to", "tool-1"));  // a deny wins
  EXPECT_TRUE(policy->allows("plugin:event|emit", "tool-1"));
  EXPECT_TRUE(policy->allows("plugin:window|close", "tool-1"));
  EXPECT_FALSE(policy->allows("plugin:window|close", "any"));
  EXPECT_TRUE(policy->allows("plugin:event|emit", ""));  // "*" matches the empty label too
  EXPECT_TRUE(PermissionPolicy::build({{"e", {""}, {}}})->granted_commands().empty());
}

TEST(PermissionPolicy, EmptyPolicyRefusesEverything) {
  // A default-constructed policy holds no capabilities, and without a grant the answer is no.
  PermissionPolicy none;
  EXPECT_FALSE(none.allows("plugin:event|listen", "main"));
}

}  // namespace
}  // namespace platform::shell
