# hz_library(NAME SOURCES ... [LIBS ...]): one static library of a component.
function(hz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# hz_test(NAME SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest binary, its cases registered
# with CTest one by one.
function(hz_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files each keep small helpers of the same names (parse, kToken, ...) in their anonymous
  # namespaces; a unity build would merge them, so test binaries are always built file by file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("asan" IN_LIST ARG_LABELS)
    # Tests labelled asan also run under the sanitizer preset; scripts/test builds just these there.
    if(NOT TARGET asan_tests)
      add_custom_target(asan_tests)
    endif()
    add_dependencies(asan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()
