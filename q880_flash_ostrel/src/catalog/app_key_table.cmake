# Turns q880_flash_ostrel/app_keys.json into the C++ app key table at configure time. The JSON
# file is the one source: the page imports it as it stands, and a change to it reconfigures.

function(_q880_app_key_literal out text)
  string(FIND "${text}" ")q880\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "app_keys.json: a text holds the raw-literal delimiter: ${text}")
  endif()
  set(${out} "R\"q880(${text})q880\"" PARENT_SCOPE)
endfunction()

# `{title, description, category, icon, recommended_mode, beginner_tip}` of the object at the
# JSON path given after `doc`.
function(_q880_app_meta out doc)
  set(fields "")
  foreach(column title description category icon recommended_mode beginner_tip)
    string(JSON text GET "${doc}" ${ARGN} ${column})
    _q880_app_key_literal(lit "${text}")
    if(fields)
      string(APPEND fields ", ")
    endif()
    string(APPEND fields "${lit}")
  endforeach()
  set(${out} "{${fields}}" PARENT_SCOPE)
endfunction()

# Literals of the texts of the JSON array at `member`, one per line.
function(_q880_key_list out doc member)
  set(items "")
  string(JSON count LENGTH "${doc}" ${member})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key GET "${doc}" ${member} ${i})
    _q880_app_key_literal(lit "${key}")
    string(APPEND items "    ${lit},\n")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

function(q880_generate_app_key_table json out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json})
  file(READ ${json} doc)

  set(rows "")
  string(JSON count LENGTH "${doc}" apps)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key GET "${doc}" apps ${i} key)
    _q880_app_key_literal(key_lit "${key}")
    _q880_app_meta(meta "${doc}" apps ${i})
    string(APPEND rows "    {${key_lit}, ${meta}},\n")
  endforeach()
  _q880_app_meta(default_meta "${doc}" default)
  _q880_key_list(inferable "${doc}" inferable_keys)
  _q880_key_list(previews "${doc}" preview_keys)

  set(rules "")
  string(JSON count LENGTH "${doc}" extra_inference_rules)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON fragment GET "${doc}" extra_inference_rules ${i} fragment)
    string(JSON key GET "${doc}" extra_inference_rules ${i} key)
    _q880_app_key_literal(fragment_lit "${fragment}")
    _q880_app_key_literal(key_lit "${key}")
    string(APPEND rules "    {${fragment_lit}, ${key_lit}},\n")
  endforeach()
  string(JSON usb_screen GET "${doc}" usb_screen_key)
  _q880_app_key_literal(usb_screen_lit "${usb_screen}")

  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT [=[
// Generated from app_keys.json by the build: edit that file, not this one.
#include "catalog/app_keys.hpp"

namespace ostrel::catalog {

namespace {

constexpr AppKeyRow kRows[] = {
@rows@};

constexpr std::string_view kInferableKeys[] = {
@inferable@};

constexpr InferenceRule kExtraRules[] = {
@rules@};

constexpr std::string_view kPreviewKeys[] = {
@previews@};

constexpr AppKeyTable kTable{kRows, @default_meta@, kInferableKeys, kExtraRules,
                             @usb_screen_lit@, kPreviewKeys};

}  // namespace

const AppKeyTable& app_key_table() {
    return kTable;
}

}  // namespace ostrel::catalog
]=])
endfunction()
