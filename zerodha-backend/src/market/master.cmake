# The instrument master: its SQLite store and CSV reading, generation, activation and refresh,
# and the master routes; their tests and the generation benchmark. Included from the back end's
# CMakeLists.txt after the Kite link and the ticker stream; paths are taken from this file's own
# place.
get_filename_component(HZ_MASTER_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_MASTER_BACKEND "${HZ_MASTER_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_MASTER_BACKEND}/src/market/storage.cpp
  ${HZ_MASTER_BACKEND}/src/market/maintenance.cpp
  ${HZ_MASTER_BACKEND}/src/market/master_routes.cpp)
target_link_libraries(zerodha_backend PUBLIC foundation_sqlite foundation_csv)

hz_test(zerodha_master_test
  SOURCES ${HZ_MASTER_BACKEND}/tests/market/storage_test.cpp
          ${HZ_MASTER_BACKEND}/tests/market/maintenance_test.cpp
          ${HZ_MASTER_BACKEND}/tests/market/master_routes_test.cpp
  LIBS zerodha_backend testing_fakes_kite foundation_fs_testing
  LABELS asan)
# Only the file that reads the fixtures gets their absolute path (ccache hits in other checkouts).
set_source_files_properties(${HZ_MASTER_BACKEND}/tests/market/storage_test.cpp PROPERTIES
  COMPILE_DEFINITIONS HZ_MASTER_FIXTURES_DIR="${HZ_MASTER_ROOT}/testing/fakes/kite/fixtures")

if(benchmark_FOUND)
  add_executable(bench_master ${HZ_MASTER_ROOT}/bench/bench_master.cpp)
  target_link_libraries(bench_master PRIVATE zerodha_backend testing_fakes_kite
                                             benchmark::benchmark)
  set_target_properties(bench_master PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
