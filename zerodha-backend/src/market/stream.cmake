# The Kite ticker stream: the supervisor and socket workers, the ticker session with its
# subscriptions, the back end's own WebSocket server; the fake ticker, the tests and the latency
# benchmark. Included from the back end's CMakeLists.txt after the ticker decoder and the Kite
# link; paths are taken from this file's own place.
get_filename_component(HZ_STREAM_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_STREAM_BACKEND "${HZ_STREAM_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_STREAM_BACKEND}/src/market/ticker_session.cpp
  ${HZ_STREAM_BACKEND}/src/market/workers.cpp
  ${HZ_STREAM_BACKEND}/src/websocket/server.cpp)
target_link_libraries(zerodha_backend PUBLIC zerodha_ticker)

hz_library(testing_fake_ticker
  SOURCES ${HZ_STREAM_ROOT}/testing/fakes/kite/fake_ticker.cpp
  LIBS testing_fakes testing_kite_frames foundation_net nlohmann_json::nlohmann_json)

hz_test(zerodha_stream_test
  SOURCES ${HZ_STREAM_BACKEND}/tests/market/ticker_session_test.cpp
          ${HZ_STREAM_BACKEND}/tests/market/workers_test.cpp
          ${HZ_STREAM_BACKEND}/tests/market/socket_server_test.cpp
  LIBS zerodha_backend testing_fake_ticker testing_kite_frames
  LABELS asan)

if(benchmark_FOUND)
  add_executable(bench_kite_stream ${HZ_STREAM_ROOT}/bench/bench_kite_stream.cpp)
  target_link_libraries(bench_kite_stream PRIVATE zerodha_backend testing_fake_ticker
                                                  testing_kite_frames benchmark::benchmark)
  set_target_properties(bench_kite_stream PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
