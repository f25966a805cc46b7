# libFuzzer targets (clang, Q880_FUZZ): each is built with -fsanitize=fuzzer and gets a CTest
# (label fuzz) that runs it for a bounded time. What it finds goes into a scratch corpus in the
# build tree; the seeds stay as they are. scripts/fuzz-long.sh runs the same targets for longer.
#
#   q880_fuzz_seeds(<fixture> <generator-target> <output-dir> SOURCES ... [LIBS ...])
#     builds a program that writes seed corpora into <output-dir>/<fuzzer>/ and runs it as the
#     CTest fixture <fixture>.
#   q880_fuzz_target(<target> SOURCES ... [LIBS ...] [SEEDS <dir>] [SEED_FIXTURE <fixture>]
#                    [SECONDS <n>] [RSS_LIMIT_MB <n>])
#
# Every target made here joins q880_fuzz, the build target of the asan preset's fuzz runs.
include_guard(GLOBAL)

set(Q880_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_fuzzer.cmake)

# libFuzzer is guided by coverage of the code under test, so a fuzzing build instruments every
# source for it. Only the fuzz targets link libFuzzer; in the other programs the sanitizer runtime
# answers the coverage hooks and nothing is collected.
if(Q880_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(q880_fuzz_seeds fixture target out_dir)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${F_SOURCES})
  q880_warnings(${target})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  add_test(NAME ${fixture} COMMAND ${target} ${out_dir})
  set_tests_properties(${fixture} PROPERTIES FIXTURES_SETUP ${fixture} LABELS fuzz TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY Q880_FUZZ_TARGETS ${target})
endfunction()

function(q880_fuzz_target target)
  cmake_parse_arguments(F "" "SEEDS;SEED_FIXTURE;SECONDS;RSS_LIMIT_MB" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 15)
  endif()
  if(NOT F_RSS_LIMIT_MB)
    set(F_RSS_LIMIT_MB 2048)
  endif()
  add_executable(${target} ${F_SOURCES})
  q880_warnings(${target})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE q880_fuzz_input ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY Q880_FUZZ_TARGETS ${target})
  add_test(NAME ${target}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${target}>
                   -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/fuzz-scratch/${target}
                   "-DSEEDS=${F_SEEDS}"
                   -DSECONDS=${F_SECONDS}
                   -DRSS_LIMIT_MB=${F_RSS_LIMIT_MB}
                   -P ${Q880_FUZZ_RUNNER})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 120)
  # For scripts/fuzz-long.sh: the program, its seed folder and its memory limit.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${target}
       CONTENT "$<TARGET_FILE:${target}>\n${F_SEEDS}\n${F_RSS_LIMIT_MB}\n")
  if(F_SEED_FIXTURE)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED ${F_SEED_FIXTURE})
  endif()
endfunction()

# fuzz_input.hpp: a fuzz input as a file, for readers that work on a path.
if(NOT TARGET q880_fuzz_input)
  add_library(q880_fuzz_input INTERFACE)
  target_include_directories(q880_fuzz_input INTERFACE ${CMAKE_CURRENT_LIST_DIR})
endif()
