# Install rules and the Linux packages: a .deb for a system-wide install and a self-contained
# .tar.gz, which is also the desktop program's update package.
#
# Install tree (relative to the prefix):
#   bin/q880_flash_ostrel, bin/kaldurcli       the programs; the desktop program finds kaldurcli
#                                              beside itself
#   lib/q880-flash-ostrel/                     the desktop program's resource folder
#   lib/q880-flash-ostrel/package-kind         which package installed the tree ("deb", or the
#                                              archive's Q880_UPDATE_ARCHIVE_KIND);
#                                              only the archive's copy may replace itself
#   lib/q880-flash-ostrel/version              the desktop program's version: a self-update
#                                              installs an archive only if it holds the version
#                                              it was offered as
#   lib/udev/rules.d/70-q880-download-mode.rules
#   share/applications/<id>.desktop, share/icons/hicolor/scalable/apps/<id>.svg
#   share/doc/q880-flash-ostrel/copyright, changelog.gz
# The page is compiled into the program, so the resource folder holds no page files.

set(Q880_PACKAGE_NAME "q880-flash-ostrel")
set(Q880_APP_ID "com.talvo.q880.flashostrel")
# The packages carry the desktop program's version: the one the self-update compares.
get_directory_property(Q880_PACKAGE_VERSION DIRECTORY ${CMAKE_SOURCE_DIR}/q880_flash_ostrel
                       DEFINITION q880_flash_ostrel_VERSION)
set(Q880_PACKAGE_MAINTAINER "TALVO <packages@talvo.example>")
set(_pkg_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_resource_dir "lib/${Q880_PACKAGE_NAME}")
set(_doc_dir "share/doc/${Q880_PACKAGE_NAME}")

# A build that embeds the stand-in page is no program to hand out: installing or packaging it
# fails.
get_directory_property(_page_dir DIRECTORY ${CMAKE_SOURCE_DIR}/q880_flash_ostrel
                       DEFINITION OSTREL_PAGE_DIR)
if(_page_dir MATCHES "/placeholder$")
  install(CODE "message(FATAL_ERROR \"This build embeds the stand-in page (Q880_PAGE_PLACEHOLDER=ON) and cannot be installed or packaged; configure without it.\")"
          COMPONENT program)
endif()

# The changelog's newest entry names the version being packaged.
file(STRINGS ${_pkg_dir}/changelog _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^${Q880_PACKAGE_NAME} \\(${Q880_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog has no entry for ${Q880_PACKAGE_VERSION} at its top: ${_changelog_head}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg_dir}/changelog)
find_program(Q880_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${Q880_GZIP} -9 -n -c ${_pkg_dir}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/version "${Q880_PACKAGE_VERSION}\n")

install(TARGETS q880_flash_ostrel kaldurcli RUNTIME DESTINATION bin COMPONENT program)
install(FILES ${_pkg_dir}/70-q880-download-mode.rules
        DESTINATION lib/udev/rules.d COMPONENT program)
install(FILES ${_pkg_dir}/${Q880_APP_ID}.desktop
        DESTINATION share/applications COMPONENT program)
install(FILES ${_pkg_dir}/${Q880_APP_ID}.svg
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT program)
install(FILES ${CMAKE_BINARY_DIR}/packaging/version DESTINATION ${_resource_dir}
        COMPONENT program)
install(FILES ${_pkg_dir}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_doc_dir} COMPONENT program)

# The package-kind marker: one file per package, each in a component of its own that only its
# generator packs (see packaging/cpack_generators.cmake). A plain `cmake --install` installs
# neither, so such a tree counts as "unknown" and never replaces itself.
foreach(_pkg deb archive)
  if(_pkg STREQUAL "deb")
    set(_kind "deb")
  else()
    set(_kind "${Q880_UPDATE_ARCHIVE_KIND}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/${_pkg}/package-kind "${_kind}\n")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${_pkg}/package-kind
          DESTINATION ${_resource_dir} COMPONENT kind_${_pkg} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME ${Q880_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "TALVO")
set(CPACK_PACKAGE_VERSION ${Q880_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Firmware flasher and hardware self-test for Q880S3/S4 boards")
# Lines of at most 80 columns, as Debian's descriptions are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Q880 Flash Ostrel (TALVO Q880S3/S4 固件一键烧录与硬件自检工具) puts"
       "firmware on Q880 desktop display gadgets over USB and runs their hardware"
       "self-test; kaldurcli is its command-line flasher.")
set(CPACK_PACKAGE_FILE_NAME "${Q880_PACKAGE_NAME}-${Q880_PACKAGE_VERSION}-linux-x86_64")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_generators.cmake)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${Q880_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adb")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg_dir}/postinst;${_pkg_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
