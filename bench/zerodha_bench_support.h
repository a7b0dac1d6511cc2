// Scaffolding shared by the Zerodha back end's benchmarks: a back-end state logged in to a fake
// Kite, with its own session store and REST client and its data folder (and instrument store)
// in a folder the caller chooses.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/storage.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zerodha_bench {

// A back-end state logged in to `kite` (a fresh store and client), its data in `dir`.
// `adjust` may change the client before the state shares it (its placement limits, say).
struct LoggedIn {
  LoggedIn(testing::fakes::kite::FakeKite& kite, const std::filesystem::path& dir,
           const std::function<void(zerodha_backend::kite::KiteClient&)>& adjust = {}) {
    namespace rt = foundation::runtime;
    std::filesystem::create_directories(dir / "sessions");
    zerodha_backend::auth::KiteSessionStore::Options o;
    o.login_base_url = kite.base_url();
    o.file = zerodha_backend::auth::SessionFileOptions{dir / "user-data.key", nullptr};
    store = zerodha_backend::auth::new_kite_session_store(kite.options().api_key, dir / "sessions",
                                                          std::move(o));
    auto started = store->begin_kite_login();
    auto generation = store->claim_login_state(started->state, "request-token", std::nullopt);
    (void)store->install_kite_session(
        *generation, zerodha_backend::kite::KiteSession{
                         kite.create_session(), kite.options().user_id, kite.options().user_name});
    zerodha_backend::kite::KiteClientOptions co;
    co.http.use_environment_proxy = false;
    auto client = zerodha_backend::kite::new_kite_client(
        kite.options().api_key, kite.options().api_secret, store, kite.base_url(), co);
    if (adjust) adjust(*client);
    zerodha_backend::app::ZerodhaSettings settings;
    settings.data_dir = dir;
    state = zerodha_backend::app::new_zerodha_state(settings, {}, {}, rt::CancellationToken{});
    state.kite_session = store;
    state.kite_client =
        std::make_shared<const zerodha_backend::kite::KiteClient>(std::move(*client));
    (void)zerodha_backend::market::open_instrument_store(state.instruments_path);
  }
  std::shared_ptr<zerodha_backend::auth::KiteSessionStore> store;
  zerodha_backend::app::ZerodhaState state;
};

}  // namespace zerodha_bench
