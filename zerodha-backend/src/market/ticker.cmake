# The Kite ticker decoder (over broker core's tick record), the fake ticker's frame builder, their
# tests and the decode benchmark. Included from the back end's CMakeLists.txt; paths are taken from this
# file's own place so that it works from any including directory.
get_filename_component(HZ_TICKER_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

hz_library(zerodha_ticker
  SOURCES ${HZ_TICKER_ROOT}/zerodha-backend/src/market/protocol.cpp
  LIBS broker_core_market foundation_bytes foundation_runtime nlohmann_json::nlohmann_json)

hz_library(testing_kite_frames
  SOURCES ${HZ_TICKER_ROOT}/testing/fakes/kite/ticker_frames.cpp)

hz_test(zerodha_ticker_test
  SOURCES ${HZ_TICKER_ROOT}/zerodha-backend/tests/market/protocol_test.cpp
          ${HZ_TICKER_ROOT}/zerodha-backend/tests/market/protocol_random_test.cpp
          ${HZ_TICKER_ROOT}/zerodha-backend/tests/market/protocol_json_test.cpp
  LIBS zerodha_ticker testing_kite_frames foundation_crypto
  LABELS asan)
# Only the file that reads the recorded frames gets their absolute path (ccache hits in other
# checkouts).
set_source_files_properties(${HZ_TICKER_ROOT}/zerodha-backend/tests/market/protocol_test.cpp
  PROPERTIES COMPILE_DEFINITIONS HZ_TICKER_TEST_DATA="${HZ_TICKER_ROOT}/zerodha-backend/tests/market/data")

# libFuzzer target (-DHZ_FUZZ=ON): the decoder and its harness built by clang with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, whatever compiler builds the rest. Run it as
#   build/<dir>/fuzz/zerodha_ticker_fuzz -max_total_time=60 <corpus folder>
# libstdc++ 12's <expected> requires __cpp_concepts >= 202002, which Debian's clang 14 to 16
# do not report although clang 16 compiles the header, hence the macro.
option(HZ_FUZZ "Build the libFuzzer targets (needs clang 16 or later)" OFF)
if(HZ_FUZZ)
  find_program(HZ_FUZZ_CXX NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++ REQUIRED)
  set(_hz_ticker_fuzz_sources
    ${HZ_TICKER_ROOT}/zerodha-backend/tests/market/protocol_fuzz.cpp
    ${HZ_TICKER_ROOT}/zerodha-backend/src/market/protocol.cpp)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/fuzz/zerodha_ticker_fuzz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/fuzz
    COMMAND ${HZ_FUZZ_CXX} -std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${HZ_TICKER_ROOT} ${_hz_ticker_fuzz_sources}
            -o ${PROJECT_BINARY_DIR}/fuzz/zerodha_ticker_fuzz
    DEPENDS ${_hz_ticker_fuzz_sources}
            ${HZ_TICKER_ROOT}/zerodha-backend/src/market/protocol.h
            ${HZ_TICKER_ROOT}/broker-core/src/market/tick.h
            ${HZ_TICKER_ROOT}/foundation/src/bytes/bytes.h
    COMMENT "Building the ticker decoder fuzz target"
    VERBATIM)
  add_custom_target(zerodha_ticker_fuzz ALL DEPENDS ${PROJECT_BINARY_DIR}/fuzz/zerodha_ticker_fuzz)
endif()

if(benchmark_FOUND)
  add_executable(bench_kite_ticker ${HZ_TICKER_ROOT}/bench/bench_kite_ticker.cpp)
  target_link_libraries(bench_kite_ticker PRIVATE zerodha_ticker testing_kite_frames
                                                  benchmark::benchmark)
  # Where the broker's JavaScript client is installed (npm ci in bench/kite_js) for the
  # side-by-side run.
  target_compile_definitions(bench_kite_ticker PRIVATE
    HZ_KITE_JS_DIR="${HZ_TICKER_ROOT}/bench/kite_js")
  set_target_properties(bench_kite_ticker PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
