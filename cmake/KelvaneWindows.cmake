# Windows console programs for the tests, built with MinGW at build time and run under Wine.
#
#   kelvane_add_windows_program(<target> <source>...)
#
# compiles the sources (C++20, entry point wmain) with `x86_64-w64-mingw32-g++ -static` into
# <current binary folder>/<target>.exe; a target of that name builds it with the rest, and its
# KELVANE_WINDOWS_EXE property holds the path, e.g. for a test:
#   target_compile_definitions(t PRIVATE STANDIN="$<TARGET_PROPERTY:kelvane_windows_standin,KELVANE_WINDOWS_EXE>")
# Without the compiler (package g++-mingw-w64-x86-64) it says so and defines nothing: put the
# tests that need the program under if(TARGET <target>). The Wine prefix the tests run it in:
# tests/support/include/kelvane/test/wine.hpp.
find_program(KELVANE_MINGW_CXX x86_64-w64-mingw32-g++)

function(kelvane_add_windows_program target)
  if(NOT KELVANE_MINGW_CXX)
    message(STATUS "x86_64-w64-mingw32-g++ not found (package g++-mingw-w64-x86-64): ${target} and the tests that run it under Wine are skipped")
    return()
  endif()
  set(sources "")
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
  endforeach()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${KELVANE_MINGW_CXX} -std=c++20 -O2 -static -municode -Wall -Wextra -o ${exe} ${sources}
    DEPENDS ${sources}
    COMMENT "Building the Windows program ${target}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${exe})
  set_target_properties(${target} PROPERTIES KELVANE_WINDOWS_EXE ${exe})
endfunction()
