# hz_embed_assets(<target> FUNCTION <ns::name> DIR <folder> [FILES <relative paths>...])
#
# Builds the static library <target> holding a table of files (platform/shell/assets.h) and the
# function `const platform::shell::AssetTable& <ns::name>()` that returns it. Without FILES every
# file below <folder> is taken (names starting with "." are skipped). The bytes are assembled in
# with .incbin, so large bundles cost no compile time; the generated source names each file's
# SHA-256, so it changes (and is recompiled, ccache included) whenever a file's contents do. The
# table is regenerated when a file changes, appears or goes away.
function(hz_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "FILES" ${ARGN})
  if(NOT ARG_FUNCTION OR NOT ARG_DIR)
    message(FATAL_ERROR "hz_embed_assets: FUNCTION and DIR are required")
  endif()
  if(ARG_FILES)
    set(files "")
    foreach(f IN LISTS ARG_FILES)
      list(APPEND files "${ARG_DIR}/${f}")
    endforeach()
    string(JOIN "|" file_arg ${ARG_FILES})
  else()
    # CONFIGURE_DEPENDS: a file added or removed later re-runs the configuration.
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIR}/*")
    set(file_arg "")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_assets.cmake")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DDIR=${ARG_DIR}" "-DFILES=${file_arg}" "-DOUT=${out}"
            "-DFUNCTION=${ARG_FUNCTION}" -P "${script}"
    DEPENDS ${files} "${script}"
    COMMENT "Embedding ${ARG_DIR} as ${ARG_FUNCTION}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC platform_shell_assets)
endfunction()
