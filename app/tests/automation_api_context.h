// The engine's local API context for a fake local API, built as the runtime loop builds its own:
// the engine's HTTP client with `limits`, the fake's token, port and broker.
#pragma once

#include <gtest/gtest.h>

#include "app/src/automation/local_api.h"
#include "app/src/automation/state.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation {

inline LocalApiContext fake_api_context(const ::testing::fakes::FakeLocalApi& api,
                                        LocalApiLimits limits = {}) {
  auto http = make_local_api_client(limits);
  EXPECT_TRUE(http.has_value());
  LocalApiContext c;
  c.session_token = api.token();
  c.http = http ? *http : nullptr;
  c.port = api.port();
  c.broker = static_cast<std::uint8_t>(api.broker());
  c.limits = limits;
  return c;
}

}  // namespace app::automation
