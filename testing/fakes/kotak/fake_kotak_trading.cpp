#include "testing/fakes/kotak/fake_kotak_trading.h"

#include "foundation/src/json/json.h"

#include <utility>

namespace testing::fakes::kotak {

using nlohmann::json;

namespace {
FakeReply json_reply(const json& body, int status = 200) {
  return FakeReply::json(foundation::json::write(body), status);
}
}  // namespace

FakeReply place_accepted(std::string order_number) {
  return json_reply({{"nOrdNo", std::move(order_number)}, {"stCode", 200}, {"stat", "Ok"}});
}

FakeReply place_accepted_published() {
  return fixture_reply("place_order_response.json");
}

FakeReply place_accepted_without_number() {
  return json_reply({{"stCode", 200}, {"stat", "Ok"}});
}

FakeReply place_refused(std::string text) {
  return json_reply({{"errMsg", std::move(text)}, {"stCode", 1009}, {"stat", "Not_Ok"}});
}

FakeReply http_status(int status) {
  return json_reply({{"message", "status " + std::to_string(status)}}, status);
}

FakeReply dropped_after_request() {
  FakeReply r;
  r.drop = true;
  return r;
}

FakeReply late(FakeReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

void script_place_orders(FakeKotak& kotak, std::function<FakeReply(const json&)> script) {
  kotak.on_rest("POST", kPlaceOrderPath, [script = std::move(script)](const RestCall& call) {
    return script(call.jdata.value_or(json()));
  });
}

FakeReply positions_reply(PositionsShape shape, const std::vector<json>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item);
  switch (shape) {
    case PositionsShape::BareArray:
      return json_reply(list);
    case PositionsShape::DataArray:
      return json_reply({{"data", list}, {"stCode", 200}, {"stat", "ok"}});
    case PositionsShape::DataPositionList:
      return json_reply({{"data", {{"positionList", list}}}, {"stCode", 200}, {"stat", "ok"}});
    case PositionsShape::DataSingleItem:
      return json_reply({{"data", items.empty() ? json::object() : items.front()},
                         {"stCode", 200},
                         {"stat", "ok"}});
  }
  return json_reply(list);
}

void serve_positions(FakeKotak& kotak, FakeReply reply) {
  kotak.on_rest("GET", kPositionsPath, std::move(reply));
}

void serve_published_positions(FakeKotak& kotak) {
  serve_positions(kotak, fixture_reply("positions.json"));
}

}  // namespace testing::fakes::kotak
