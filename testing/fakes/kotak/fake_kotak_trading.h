// The fake Kotak's trading paths: the place-order path scripted per request and the position
// book in the shapes Kotak answers it with.
//
// POST /quick/order/rule/ms/place is answered by a script that sees each request's decoded
// jData (so a test can answer by symbol or quantity, whatever order the requests arrive in):
// an acceptance with an order number, with the published sample's empty `nOrdNo` or without
// one; a refusal in Kotak's envelope (HTTP 200, `stat` "Not_Ok", the text in `errMsg`); an HTTP
// status; a connection dropped after the request was read; any of them late. The fake's own
// record (`rest_calls`, `in_flight`, `max_in_flight`) counts the requests in flight.
//
// GET /quick/user/positions answers the published `positions.json` or a list of items wrapped
// as a bare array, `data` as an array, `data` as an object with `positionList`, or `data` as one
// item.
//
// Thread safety: as FakeKotak's.
#pragma once

#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing::fakes::kotak {

inline constexpr const char* kPlaceOrderPath = "/quick/order/rule/ms/place";
inline constexpr const char* kPositionsPath = "/quick/user/positions";

// {"nOrdNo": <number>, "stCode": 200, "stat": "Ok"}.
[[nodiscard]] FakeReply place_accepted(std::string order_number);
// The published sample: "nOrdNo": "".
[[nodiscard]] FakeReply place_accepted_published();
// {"stCode": 200, "stat": "Ok"}: accepted, no order number.
[[nodiscard]] FakeReply place_accepted_without_number();
// {"errMsg": <text>, "stCode": 1009, "stat": "Not_Ok"} with HTTP 200.
[[nodiscard]] FakeReply place_refused(std::string text);
// A status with a small JSON body ({"message": ...}).
[[nodiscard]] FakeReply http_status(int status);
// The connection closed once the request was read, no answer.
[[nodiscard]] FakeReply dropped_after_request();
// `reply` sent `delay` after the request arrived.
[[nodiscard]] FakeReply late(FakeReply reply, std::chrono::milliseconds delay);

// The place path answered by `script` from each request's jData (null when it has none).
void script_place_orders(FakeKotak& kotak, std::function<FakeReply(const nlohmann::json&)> script);

enum class PositionsShape { BareArray, DataArray, DataPositionList, DataSingleItem };

// The position book reply of `items` in `shape` (DataSingleItem takes the first item).
[[nodiscard]] FakeReply positions_reply(PositionsShape shape,
                                        const std::vector<nlohmann::json>& items);
// The standing position book reply.
void serve_positions(FakeKotak& kotak, FakeReply reply);
// The published positions.json.
void serve_published_positions(FakeKotak& kotak);

}  // namespace testing::fakes::kotak
