// A Fyers back-end state ready to trade against the fake's account model: an option of the
// catalog (token 101, NIFTY, lot 75, tick 0.5, freeze 1000) and an index (token 102), a
// session, both feeds live and one reconciliation done, so the trading gate passes; requests
// through the router as the routes rig makes them.
#pragma once

#include "fyers-backend/src/state/reconcile.h"
#include "fyers-backend/tests/routes_rig.h"
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <atomic>
#include <thread>

namespace fyers_test {

class TradingRig : public FyersRoutesRig {
 protected:
  TradingRig() : book_(fake_.account().client_id) {
    book_.serve(fake_);
    auto call = option_record(101, "NIFTY", "2026-03-26", 22000);
    call.tick = 0.5;
    call.freeze = 1000;
    auto index = option_record(102, "NIFTY", "", 0);
    index.segment = "IDX_I";
    install_catalog({call, index});
    store_session();
    state().market_feed_live.store(true);
    state().order_feed_live.store(true);
    steady_->advance(1s);
    auto reconciled = rt_.block_on(fyers_backend::state::fyers_reconcile_snapshot(state_));
    EXPECT_TRUE(reconciled) << reconciled.error();
  }

  // What `request` yields, run on a thread of its own while this one moves the monotonic clock
  // on by 1 s whenever something sleeps on it (a request bucket, a wait for fills).
  template <class Request>
  auto with_clock_running(Request request) {
    std::atomic<bool> done{false};
    decltype(request()) out;
    std::thread runner([&] {
      out = request();
      done = true;
    });
    while (!done) {
      if (steady_->wait_for_sleepers(1, 5ms) && !done) steady_->advance(1s);
    }
    runner.join();
    return out;
  }

  testing::fakes::fyers::FakeFyersBook book_;
};

}  // namespace fyers_test
