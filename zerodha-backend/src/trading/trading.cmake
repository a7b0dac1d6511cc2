# The Zerodha back end's trading state: Kite and request records, the placement ledger, the order
# and position books with their synchronisation and fill arithmetic, and the stream services
# that feed them. Included from the back end's CMakeLists.txt after the ticker stream; paths are
# taken from this file's own place.
get_filename_component(HZ_TRADING_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_TRADING_BACKEND "${HZ_TRADING_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_TRADING_BACKEND}/src/trading/execution/batch.cpp
  ${HZ_TRADING_BACKEND}/src/trading/execution/cancel.cpp
  ${HZ_TRADING_BACKEND}/src/trading/execution/limits.cpp
  ${HZ_TRADING_BACKEND}/src/trading/execution/outcome.cpp
  ${HZ_TRADING_BACKEND}/src/trading/execution/services.cpp
  ${HZ_TRADING_BACKEND}/src/trading/execution/validation.cpp
  ${HZ_TRADING_BACKEND}/src/trading/fills.cpp
  ${HZ_TRADING_BACKEND}/src/trading/ledger.cpp
  ${HZ_TRADING_BACKEND}/src/trading/records.cpp
  ${HZ_TRADING_BACKEND}/src/trading/requests.cpp
  ${HZ_TRADING_BACKEND}/src/trading/state.cpp
  ${HZ_TRADING_BACKEND}/src/trading/stream.cpp)

hz_test(zerodha_trading_test
  SOURCES ${HZ_TRADING_BACKEND}/tests/trading/records_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/fills_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/books_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/sync_test.cpp
  LIBS zerodha_backend testing_fakes_kite testing_fake_ticker testing_kite_frames
       foundation_fs_testing
  LABELS asan)
# Only the file that reads the fixtures gets their absolute path (ccache hits in other checkouts).
set_source_files_properties(${HZ_TRADING_BACKEND}/tests/trading/records_test.cpp PROPERTIES
  COMPILE_DEFINITIONS HZ_KITE_FIXTURES_DIR="${HZ_TRADING_ROOT}/testing/fakes/kite/fixtures")

hz_test(zerodha_execution_test
  SOURCES ${HZ_TRADING_BACKEND}/tests/trading/validation_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/slicing_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/outcome_test.cpp
          ${HZ_TRADING_BACKEND}/tests/trading/batch_test.cpp
  LIBS zerodha_backend testing_fakes_kite foundation_fs_testing
  LABELS asan)

if(benchmark_FOUND)
  add_executable(bench_order_batch ${HZ_TRADING_ROOT}/bench/bench_order_batch.cpp)
  target_link_libraries(bench_order_batch PRIVATE zerodha_backend testing_fakes_kite
                                                  benchmark::benchmark)
  set_target_properties(bench_order_batch PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
