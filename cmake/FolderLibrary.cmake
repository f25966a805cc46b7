# Libraries of one source folder each, and the test that proves the layers between them.

# q880_folder_library(<name> <src root> <include base> [INTERFACE] [SOURCES ...] HEADERS ...
#                     [PUBLIC ...] [PRIVATE ...])
#
# A library of one folder under a program's <src root>, built in that folder's own
# CMakeLists.txt. Its headers are published (as links) under <build>/<include base>/<name>/<folder>/,
# and that is the only include root the library gives: code includes "<folder>/<header>", and
# sees the headers of the libraries it links and no others. So an include from a lower layer to
# a higher one does not build. Each program wraps this (kaldur_library, ostrel_library).
function(q880_folder_library name src_root include_base)
  cmake_parse_arguments(L "INTERFACE" "" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  file(RELATIVE_PATH folder ${src_root} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/${include_base}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(header ${L_HEADERS})
    if(folder STREQUAL "")
      set(link ${root}/${header})
    else()
      set(link ${root}/${folder}/${header})
    endif()
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
  endforeach()
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  q880_warnings(${name})
endfunction()

# q880_layer_tests(<prefix> <case>...), each case "<library>|<a header it links>|<a header above
# it>": a test <prefix>.<library>.<n> per case preprocesses, with exactly the include paths the
# library's own sources get, the first header (must work) and the second (must not be found).
set(_Q880_CHECK_LAYER ${CMAKE_CURRENT_LIST_DIR}/check_layer.cmake)
function(q880_layer_tests prefix)
  set(n 0)
  foreach(case ${ARGN})
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 lib)
    list(GET parts 1 visible)
    list(GET parts 2 hidden)
    math(EXPR n "${n} + 1")
    add_test(NAME ${prefix}.${lib}.${n}
      COMMAND ${CMAKE_COMMAND}
              -DCXX=${CMAKE_CXX_COMPILER}
              "-DINCLUDES=$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>"
              -DVISIBLE=${visible} -DHIDDEN=${hidden}
              -DWORK=${CMAKE_CURRENT_BINARY_DIR}/probe_${n}
              -P ${_Q880_CHECK_LAYER})
    set_tests_properties(${prefix}.${lib}.${n} PROPERTIES LABELS layers TIMEOUT 60)
  endforeach()
endfunction()
