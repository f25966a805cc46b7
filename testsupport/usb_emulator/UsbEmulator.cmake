# Tests that run a real program against emulated USB devices.
#
#   include(${PROJECT_SOURCE_DIR}/testsupport/usb_emulator/UsbEmulator.cmake)
#   q880_usbemu_test(NAME kaldurcli_flash_from_fel
#     EMULATOR_ARGS --storage-out ${CMAKE_CURRENT_BINARY_DIR}/flash_from_fel.bin
#     COMMAND $<TARGET_FILE:kaldurcli> flash ${PKG}
#     LABELS kaldurcli TIMEOUT 120)
#
# runs `usb-emulator EMULATOR_ARGS -- COMMAND...`; the test's result is the
# command's exit status (125: the emulator failed). Targets are resolved at
# generate time, so any CMakeLists.txt may include this file. A test that must
# look at the result afterwards (the storage image, the output) spawns the
# emulator itself: give it the path with
#   target_compile_definitions(t PRIVATE USB_EMULATOR="$<TARGET_FILE:usb-emulator>")
#   add_dependencies(t usb-emulator)
include_guard(GLOBAL)

function(q880_usbemu_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY" "EMULATOR_ARGS;COMMAND;LABELS" ${ARGN})
  if(NOT T_NAME OR NOT T_COMMAND)
    message(FATAL_ERROR "q880_usbemu_test: NAME and COMMAND are required")
  endif()
  if(NOT Q880_SYSTEM_TESTS)
    return()  # OS-level suites run in the default build only
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME}
    COMMAND $<TARGET_FILE:usb-emulator> ${T_EMULATOR_ARGS} -- ${T_COMMAND}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "usbemu;${T_LABELS}")
endfunction()
