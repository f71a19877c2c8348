# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, so std::thread and
# std::mutex work). Everything is linked statically: the .exe files run under Wine or Windows
# without the toolchain's DLLs beside them.
#
# NIMBRA_WIN_PREFIXES: the install prefixes of the cross-built libraries (scripts/win-deps.sh
# prints them). Only they and the toolchain's own folder are searched for libraries, headers and
# pkg-config files, never the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBRA_WIN_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${NIMBRA_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_pc)
foreach(p IN LISTS NIMBRA_WIN_PREFIXES)
  list(APPEND _pc ${p}/lib/pkgconfig ${p}/share/pkgconfig)
endforeach()
list(JOIN _pc ":" _pc)
set(ENV{PKG_CONFIG_LIBDIR} "${_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 API level: BCryptGenRandom, GetStringTypeW and the wide shell functions.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
