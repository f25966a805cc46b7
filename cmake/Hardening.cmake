# The programs are built the way Debian builds its packages (dpkg-buildflags' hardening set):
# position-independent executables, relocations read-only after start-up with every symbol bound
# at load (RELRO, BIND_NOW), fortified libc calls and the strong stack protector. Sanitizer builds
# turn it off: their run-time does its own checking, and they build at -O0/-O1 where
# _FORTIFY_SOURCE does nothing but warn.
if(NOT Q880_HARDENING)
  return()
endif()
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong)
# _FORTIFY_SOURCE needs the optimiser; -U first, so a value from the environment's flags does not
# clash with this one.
set(_q880_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${_q880_optimised}:-U_FORTIFY_SOURCE>"
                    "$<${_q880_optimised}:-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
