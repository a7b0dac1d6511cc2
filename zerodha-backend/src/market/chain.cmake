# Option chains: the followed chains and their selection rules, pins and the desired token set,
# the master's lookup indexes, derived values, chain rows, the per-tick fan-out, ATM tracking and
# the chain, subscription and pins routes; their tests and the fan-out benchmark. Included from
# the back end's CMakeLists.txt after the instrument master and trading; paths are taken from
# this file's own place.
get_filename_component(HZ_CHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_CHAIN_BACKEND "${HZ_CHAIN_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_CHAIN_BACKEND}/src/market/selection.cpp
  ${HZ_CHAIN_BACKEND}/src/market/pins.cpp
  ${HZ_CHAIN_BACKEND}/src/market/index.cpp
  ${HZ_CHAIN_BACKEND}/src/market/chain_rows.cpp
  ${HZ_CHAIN_BACKEND}/src/market/fanout.cpp
  ${HZ_CHAIN_BACKEND}/src/market/atm.cpp
  ${HZ_CHAIN_BACKEND}/src/market/chain_routes.cpp)

hz_test(zerodha_chain_test
  SOURCES ${HZ_CHAIN_BACKEND}/tests/market/selection_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/derived_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/pins_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/chain_rows_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/fanout_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/chain_routes_test.cpp
          ${HZ_CHAIN_BACKEND}/tests/market/chain_stream_test.cpp
  LIBS zerodha_backend testing_fakes_kite testing_fake_ticker testing_kite_frames
  LABELS asan)

if(benchmark_FOUND)
  add_executable(bench_chain_fanout ${HZ_CHAIN_ROOT}/bench/bench_chain_fanout.cpp)
  target_link_libraries(bench_chain_fanout PRIVATE zerodha_backend benchmark::benchmark)
  set_target_properties(bench_chain_fanout PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
