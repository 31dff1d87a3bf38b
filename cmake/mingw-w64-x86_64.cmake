# Cross build of the Windows x64 program with Debian's mingw-w64 (posix threads, so that
# std::thread and friends work) and a static runtime: KexLauncher.exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KEX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Resource scripts are UTF-8, so their strings may be Chinese.
set(CMAKE_RC_FLAGS_INIT "-c 65001")

# Test programs are Windows programs: CTest lists and runs them through Wine.
find_program(KEX_WINE wine)
if(KEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEX_WINE})
endif()
