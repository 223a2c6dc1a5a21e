# Fuzz targets of the game archive reader, built with clang's libFuzzer when clang is present
# (the main build uses g++). Included from tests/game. Each target runs briefly as a test;
# run longer by hand: fuzz/run <build>/tests/game/fuzz/<target> 1800
find_program(KELVANE_FUZZ_CLANGXX NAMES clang++-14 clang++)
if(NOT KELVANE_FUZZ_CLANGXX)
  message(STATUS "clang++ not found: game fuzz targets are not built")
  return()
endif()
get_filename_component(_fuzz_src ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
get_filename_component(_game_src ${CMAKE_CURRENT_LIST_DIR}/../src/game ABSOLUTE)
# The archive reader takes its error texts from the core's text helpers.
get_filename_component(_core_src ${CMAKE_CURRENT_LIST_DIR}/../src/core ABSOLUTE)
set(_fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
file(GLOB _game_headers ${_game_src}/include/kelvane/game/*.hpp)
set(_fuzz_bins)
foreach(target zip_central inflate)
  add_custom_command(
    OUTPUT ${_fuzz_out}/${target}_fuzz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_out}
    COMMAND ${KELVANE_FUZZ_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -I${_game_src}/include -I${_core_src}/include ${_fuzz_src}/${target}_fuzz.cpp ${_game_src}/zip.cpp
            ${_game_src}/inflate.cpp ${_core_src}/text.cpp
            -lz -lbz2 -llzma -lzstd -o ${_fuzz_out}/${target}_fuzz
    DEPENDS ${_fuzz_src}/${target}_fuzz.cpp ${_game_src}/zip.cpp ${_game_src}/inflate.cpp ${_game_headers}
            ${_core_src}/text.cpp ${_core_src}/include/kelvane/core/text.hpp
    COMMENT "Building fuzz target ${target}_fuzz"
    VERBATIM)
  list(APPEND _fuzz_bins ${_fuzz_out}/${target}_fuzz)
endforeach()
add_custom_target(kelvane_game_fuzz ALL DEPENDS ${_fuzz_bins})
add_test(NAME ZipFuzz.CentralDirectoryBriefRun COMMAND ${_fuzz_src}/run ${_fuzz_out}/zip_central_fuzz 5)
add_test(NAME InflateFuzz.PlainModeAgreesWithZlibBriefRun COMMAND ${_fuzz_src}/run ${_fuzz_out}/inflate_fuzz 5)
set_tests_properties(ZipFuzz.CentralDirectoryBriefRun InflateFuzz.PlainModeAgreesWithZlibBriefRun
  PROPERTIES LABELS "unit" TIMEOUT 120)
