# sl_fuzz_target(name SOURCES ... LIBS ... CORPUS dir)
# The entry point (LLVMFuzzerTestOneInput) is always built into a replay
# test that runs it over the seed corpus; with SL_FUZZ=ON and clang it is
# also built as a libFuzzer binary <name>_fuzzer.
option(SL_FUZZ "build libFuzzer targets (needs clang)" OFF)
if(SL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Instrument every library for coverage, or the fuzzer explores blind.
  # clang 14's function-type check cannot compile C++20 coroutines ("Cannot
  # represent a difference across sections"); the rest of UBSan stays on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
endif()
function(sl_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  if(SL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name}_fuzzer ${F_SOURCES})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
    target_include_directories(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  endif()
endfunction()
