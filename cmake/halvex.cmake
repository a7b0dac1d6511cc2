# Precompiled headers: two for the whole build, each compiled once and reused by every target
# (a header precompiled per target costs a compile of its own for each of them). hz_pch_lib
# serves the libraries and the programs of one file (the benchmarks, the fakes' mains, the
# program's main; see hz_programs_apply), hz_pch_test the test programs (with GoogleTest). They
# hold the outside headers that nearly every file includes (the Asio parts our runtime header
# uses, nlohmann-json, the standard library's common ones); our own headers stay out, so editing
# one of them never rebuilds a precompiled header.
set(HZ_PCH_HEADERS
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
    <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
    <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
    <nlohmann/json.hpp> <chrono> <condition_variable> <expected> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <variant> <vector>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/hz_pch.cpp CONTENT "// The precompiled headers' own unit.\n")
add_library(hz_pch_lib OBJECT ${CMAKE_BINARY_DIR}/hz_pch.cpp)
target_link_libraries(hz_pch_lib PRIVATE Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(hz_pch_lib PRIVATE ${HZ_PCH_HEADERS})
# Test programs are optimised less than the program in the release build: at -O1 a test file
# compiles in about three quarters of the time (code generation is most of a test file's
# compile) and the code under test keeps its -O2. Benchmarks are not tests and keep -O2.
set(HZ_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1>)
add_library(hz_pch_test OBJECT ${CMAKE_BINARY_DIR}/hz_pch.cpp)
target_link_libraries(hz_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
target_compile_options(hz_pch_test PRIVATE ${HZ_TEST_COMPILE_OPTIONS})
target_precompile_headers(hz_pch_test PRIVATE ${HZ_PCH_HEADERS} <gtest/gtest.h>)

# hz_library(NAME SOURCES ... [LIBS ...]): one static library of a component.
function(hz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_precompile_headers(${name} REUSE_FROM hz_pch_lib)
  set_property(GLOBAL APPEND PROPERTY HZ_UNITY_TARGETS ${name})
  # The precompiled Asio headers refer to Asio's error categories, compiled in foundation_asio.
  if(NOT name STREQUAL "foundation_asio")
    target_link_libraries(${name} PRIVATE foundation_asio)
  endif()
endfunction()

# hz_test(NAME SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest binary, its cases registered
# with CTest one by one.
function(hz_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} foundation_asio GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${HZ_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM hz_pch_test)
  set_property(GLOBAL APPEND PROPERTY HZ_UNITY_TARGETS ${name})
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
  # Test discovery hands its properties on as one flat list, in which a second label would be
  # read as the name of a property: several labels become one label naming each, which
  # `ctest -L <name>` (a regular expression) finds by any of them.
  list(JOIN ARG_LABELS " " labels)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# Unity build (HZ_UNITY_BUILD): each library and test program is compiled as a few translation
# units of up to HZ_UNITY_BATCH files each, so that the precompiled header is loaded, our own headers
# parsed and their templates instantiated once per batch instead of once per file. CMake's own unity
# files include every source by its absolute path, which would make each of them miss ccache from a
# checkout at another path; ours include them from the repository root and are written only when
# their text changes. Files of one batch share one translation unit and so one anonymous namespace:
# two files of one target may not both define a helper of the same name there. A file with compile
# definitions or options of its own is compiled alone. The debug preset builds file by file, which
# suits editing one file at a time (and shows an include that a file lacks).
set(HZ_UNITY_BATCH 8 CACHE STRING "Most source files in one unity translation unit")

function(hz_unity_apply)
  if(NOT HZ_UNITY_BUILD)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY HZ_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    set(kept)
    set(grouped)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(defs "${path}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
      get_source_file_property(opts "${path}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
      if(NOT path MATCHES "\\.cpp$" OR NOT in_source OR in_build OR defs OR opts)
        list(APPEND kept "${source}")
      else()
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}"
                   OUTPUT_VARIABLE relative)
        list(APPEND grouped "${relative}")
      endif()
    endforeach()
    list(LENGTH grouped total)
    set(index 0)
    set(start 0)
    while(start LESS total)
      list(SUBLIST grouped ${start} ${HZ_UNITY_BATCH} files)
      math(EXPR start "${start} + ${HZ_UNITY_BATCH}")
      list(LENGTH files count)
      if(count EQUAL 1)
        list(APPEND kept "${PROJECT_SOURCE_DIR}/${files}")
        continue()
      endif()
      set(text "// Generated: a unity translation unit of ${target}.\n")
      foreach(file IN LISTS files)
        string(APPEND text "#include \"${file}\"\n")
      endforeach()
      set(out "${PROJECT_BINARY_DIR}/hz_unity/${target}_${index}.cpp")
      file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
      list(APPEND kept "${out}")
      math(EXPR index "${index} + 1")
    endwhile()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# hz_executables(out): every program of the build (tests, benchmarks, fakes' mains, the program
# itself), walking every folder the top-level CMakeLists.txt added.
function(hz_executables out)
  set(found)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# hz_programs_apply(): every program that is not a test (the benchmarks, the fakes' mains, the
# program itself) reuses the libraries' precompiled header, which takes about a third off the
# compile of such a file. Called once, at the end of the top-level CMakeLists.txt.
function(hz_programs_apply)
  hz_executables(programs)
  foreach(target IN LISTS programs)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT reused)
      target_precompile_headers(${target} REUSE_FROM hz_pch_lib)
      target_link_libraries(${target} PRIVATE foundation_asio)
    endif()
  endforeach()
endfunction()

# hz_allocator_apply(): every program, tests included, allocates through mimalloc. The order,
# cancellation and reconciliation paths build and drop many small JSON trees across the runtime's
# threads, where glibc's allocator was near half of their time. The library is a direct, always
# kept dependency of each program, ahead of the C library, so its malloc and free are the ones
# every library of the process binds to. The sanitizers bring their own allocator instead.
function(hz_allocator_apply)
  if(NOT HZ_MIMALLOC OR HZ_SANITIZE)
    return()
  endif()
  hz_executables(programs)
  foreach(target IN LISTS programs)
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc
                                            "-Wl,--pop-state")
  endforeach()
endfunction()
