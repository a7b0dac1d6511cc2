# Chart history: the back end's chart store and recorder (broker core's, started with the back
# end), historical candles with their cache, the chart history, CPR and quotes routes; their tests
# and the recorder benchmark. Included from
# the back end's CMakeLists.txt after the instrument master; paths are taken from this file's
# own place.
get_filename_component(HZ_CHARTS_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_CHARTS_BACKEND "${HZ_CHARTS_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_CHARTS_BACKEND}/src/market/history.cpp
  ${HZ_CHARTS_BACKEND}/src/market/chart_routes.cpp
  ${HZ_CHARTS_BACKEND}/src/market/cpr.cpp
  ${HZ_CHARTS_BACKEND}/src/market/quote_route.cpp)
target_link_libraries(zerodha_backend PUBLIC broker_core_charts)

hz_test(zerodha_charts_test
  SOURCES ${HZ_CHARTS_BACKEND}/tests/market/recorder_test.cpp
          ${HZ_CHARTS_BACKEND}/tests/market/history_test.cpp
          ${HZ_CHARTS_BACKEND}/tests/market/chart_routes_test.cpp
  LIBS zerodha_backend testing_fakes_kite foundation_fs_testing
  LABELS asan)

if(benchmark_FOUND)
  add_executable(bench_charts ${HZ_CHARTS_ROOT}/bench/bench_charts.cpp)
  target_link_libraries(bench_charts PRIVATE zerodha_backend benchmark::benchmark)
  set_target_properties(bench_charts PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
