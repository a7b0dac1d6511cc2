# The trading routes of the local API: health, account, balance, orders, positions, history,
# trades, holdings, cancellation, modification, the margin estimate and the payoff. Included
# from the back end's CMakeLists.txt after the trading state; paths are taken from this file's
# own place.
get_filename_component(HZ_ROUTES_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_ROUTES_BACKEND "${HZ_ROUTES_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_ROUTES_BACKEND}/src/trading/margin.cpp
  ${HZ_ROUTES_BACKEND}/src/trading/modify.cpp
  ${HZ_ROUTES_BACKEND}/src/trading/payoff.cpp
  ${HZ_ROUTES_BACKEND}/src/trading/routes.cpp)

hz_test(zerodha_trading_routes_test
  SOURCES ${HZ_ROUTES_BACKEND}/tests/trading/routes_test.cpp
          ${HZ_ROUTES_BACKEND}/tests/trading/order_routes_test.cpp
          ${HZ_ROUTES_BACKEND}/tests/trading/payoff_route_test.cpp
  LIBS zerodha_backend testing_fakes_kite foundation_fs_testing
  LABELS asan)
