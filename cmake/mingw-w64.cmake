# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread and
# std::mutex work). Test programs run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCORVANE_PUGIXML_SOURCE_DIR=<unpacked pugixml sources>
#
# Debian's packages: g++-mingw-w64-x86-64-posix, mingw-w64, libz-mingw-w64-dev, wine, wine64.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_TRIPLET}-windres)

# Libraries and headers for the target come only from the mingw sysroot, never from the build
# machine (so the Linux GTest, pugixml and zlib packages are not picked up by mistake).
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the GCC runtime, libstdc++ and winpthread statically into every .exe and .dll, so they run
# (under wine or on Windows) with only the system DLLs. The posix thread model's g++ driver adds
# -lpthread itself, so -static-libgcc/-static-libstdc++ alone would still import libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Link zlib statically (libz.a), so the programs need no zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)

# Wine 8 on Debian: the 64-bit loader is /usr/lib/wine/wine64 (the /usr/bin/wine wrapper wants the
# 32-bit loader first and complains when it is missing). The emulator runs it through env with a
# wine prefix inside the build folder, wine's debug channels off but for its errors (a program that
# wine cannot start, or a DLL it cannot load, then says why in the test's output instead of ending
# silently), and neither the Mono and Gecko installers nor desktop menu entries when it makes a new
# prefix, so that ctest (and test discovery) works from a plain shell as well as from
# scripts/test.sh. Console programs need no display. scripts/wine-run.sh starts wine without
# address randomization (why: in that script).
find_program(CORVANE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT CORVANE_WINE)
  find_program(CORVANE_WINE NAMES wine64 wine)
endif()
set(CORVANE_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "wine prefix the tests run in")
if(CORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CORVANE_WINEPREFIX} WINEDEBUG=-all,err+all
      WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe= ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh
      ${CORVANE_WINE})
endif()
