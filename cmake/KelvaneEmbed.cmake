# Embedding of the page and of the shell's own script (generator: tools/embed).
#
# kelvane_embed_text(<target> <name> <file>)
#   Adds kelvane::embedded::<name> (a std::string_view of the file's text) to <target>.
#
# kelvane_page_assets(<library> <name> DIST <dir> [NPM_PROJECT <dir>] [HASH_SCRIPTS <file>...])
#   Defines the static library <library> holding kelvane::embedded::<name>() (declared in the
#   generated <name>.hpp, on the library's include path): every file of <dir> brotli-compressed,
#   keyed by request path. With NPM_PROJECT the page is built first with `npm run build`
#   whenever its sources change; without, the files of <dir> are taken as they are.

if(NOT TARGET kelvane-embed)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/embed ${CMAKE_BINARY_DIR}/tools/embed)
endif()

function(kelvane_embed_text target name file)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  add_custom_command(
    OUTPUT ${out_dir}/${name}.cpp
    COMMAND kelvane-embed text ${file} ${out_dir} ${name}
    DEPENDS kelvane-embed ${file}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_dir}/${name}.cpp)
endfunction()

function(kelvane_page_assets library name)
  cmake_parse_arguments(ARG "" "DIST;NPM_PROJECT" "HASH_SCRIPTS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded-${name})
  set(inputs)
  if(ARG_NPM_PROJECT)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}-npm-build.stamp)
    if(EXISTS ${ARG_NPM_PROJECT}/package.json AND EXISTS ${ARG_NPM_PROJECT}/node_modules)
      file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
        ${ARG_NPM_PROJECT}/src/* ${ARG_NPM_PROJECT}/public/*)
      # The page's tests and test set-up never reach the build.
      list(FILTER page_sources EXCLUDE REGEX "\\.test\\.[jt]sx?$|/src/test/")
      foreach(f index.html package.json package-lock.json vite.config.js vite.config.ts)
        if(EXISTS ${ARG_NPM_PROJECT}/${f})
          list(APPEND page_sources ${ARG_NPM_PROJECT}/${f})
        endif()
      endforeach()
      if(EXISTS ${CMAKE_SOURCE_DIR}/config/endpoints.json)
        list(APPEND page_sources ${CMAKE_SOURCE_DIR}/config/endpoints.json)
      endif()
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND npm run build --silent
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        WORKING_DIRECTORY ${ARG_NPM_PROJECT}
        DEPENDS ${page_sources}
        COMMENT "Building the page (npm run build)"
        VERBATIM)
    else()
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -E echo
          "The page's packages are not installed (${ARG_NPM_PROJECT}/node_modules is missing): run ./scripts/setup, then build again."
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    endif()
    list(APPEND inputs ${stamp})
  else()
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS ${ARG_DIST}/*)
    list(APPEND inputs ${dist_files})
  endif()
  add_custom_command(
    OUTPUT ${out_dir}/${name}.cpp ${out_dir}/${name}.hpp
    COMMAND kelvane-embed assets ${ARG_DIST} ${out_dir} ${name} ${ARG_HASH_SCRIPTS}
    DEPENDS kelvane-embed ${inputs} ${ARG_HASH_SCRIPTS}
    COMMENT "Compressing and embedding the page (${name})"
    VERBATIM)
  add_library(${library} STATIC ${out_dir}/${name}.cpp)
  target_include_directories(${library} PUBLIC ${out_dir})
  target_link_libraries(${library} PUBLIC kelvane_shell_assets_api)
endfunction()
