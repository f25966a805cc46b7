# Common warning set; q880_warnings(target) applies it.
function(q880_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Wshadow -Wimplicit-fallthrough>)
  if(Q880_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Labels of the suites that need more than their own process: the browser (page), a display
# server and WebKit (xvfb), USB emulated at the OS level (osusb, usbemu), a terminal
# multiplexer (tmux) and the built packages (package). With Q880_SYSTEM_TESTS off (the sanitizer
# presets) their programs are left out of every build target and their tests are not
# registered; the default build runs them.
set(Q880_SYSTEM_TEST_LABELS page xvfb osusb usbemu tmux package)

# Registers a GoogleTest executable with CTest. Extra args: sources, then LIBS ... LABELS ...
# Every registered test program joins q880_tests, the build target of the sanitizer presets.
function(q880_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(registered ON)
  if(NOT Q880_SYSTEM_TESTS)
    foreach(label ${T_LABELS})
      if(label IN_LIST Q880_SYSTEM_TEST_LABELS)
        set(registered OFF)
      endif()
    endforeach()
  endif()
  if(registered)
    add_executable(${name} ${T_SOURCES})
    set_property(GLOBAL APPEND PROPERTY Q880_TEST_TARGETS ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  q880_warnings(${name})
  if(Q880_TEST_PROGRAM_FLAGS)
    target_compile_options(${name} PRIVATE ${Q880_TEST_PROGRAM_FLAGS})
  endif()
  # The one scratch-folder helper (testsupport/temp_dir) is there for every test.
  target_link_libraries(${name} PRIVATE ${T_LIBS} q880_temp_dir GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  if(NOT registered)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests splits a list value into separate properties, so several labels travel
  # as one ("desktop:xvfb"); ctest's -L/-LE match labels by regular expression, so each word
  # still selects.
  string(REPLACE ";" ":" labels "${T_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()
