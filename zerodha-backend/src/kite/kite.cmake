# The Zerodha back end's link to Kite Connect: the session store and saved session, the login
# routes, the REST client with its pacing, order mutations and placement limits, the cancellable
# waits; the fake Kite server and the tests. Included from the back end's CMakeLists.txt after
# zerodha_backend is defined; paths are taken from this file's own place.
get_filename_component(HZ_KITE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(HZ_KITE_BACKEND "${HZ_KITE_ROOT}/zerodha-backend")

target_sources(zerodha_backend PRIVATE
  ${HZ_KITE_BACKEND}/src/auth/routes.cpp
  ${HZ_KITE_BACKEND}/src/auth/session.cpp
  ${HZ_KITE_BACKEND}/src/broker/waits.cpp
  ${HZ_KITE_BACKEND}/src/kite/client.cpp
  ${HZ_KITE_BACKEND}/src/kite/limits.cpp
  ${HZ_KITE_BACKEND}/src/kite/types.cpp)
target_link_libraries(zerodha_backend PUBLIC platform_protect foundation_crypto foundation_fs)

hz_library(testing_fakes_kite
  SOURCES ${HZ_KITE_ROOT}/testing/fakes/kite/fake_kite.cpp
  LIBS testing_fakes foundation_crypto foundation_json foundation_time nlohmann_json::nlohmann_json)
target_compile_definitions(testing_fakes_kite PRIVATE
  HZ_KITE_FIXTURES_DIR="${HZ_KITE_ROOT}/testing/fakes/kite/fixtures")

hz_test(zerodha_kite_test
  SOURCES ${HZ_KITE_BACKEND}/tests/kite/limits_test.cpp
          ${HZ_KITE_BACKEND}/tests/kite/waits_test.cpp
          ${HZ_KITE_BACKEND}/tests/kite/client_test.cpp
          ${HZ_KITE_BACKEND}/tests/kite/mutation_test.cpp
          ${HZ_KITE_BACKEND}/tests/kite/placement_test.cpp
          ${HZ_KITE_BACKEND}/tests/auth/session_test.cpp
          ${HZ_KITE_BACKEND}/tests/auth/routes_test.cpp
          ${HZ_KITE_BACKEND}/tests/auth/backend_login_test.cpp
  LIBS zerodha_backend testing_fakes_kite foundation_fs_testing
  LABELS asan)
