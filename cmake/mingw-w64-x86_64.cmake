# Cross-compiling for Windows x64 with Debian's mingw-w64 (posix thread
# model: the win32 model has no std::mutex or std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SKF_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SKF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SKF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SKF_MINGW_PREFIX}-windres)
# The cross-built dependencies (tools/windows/deps.sh prints their prefix):
# SKF_WIN_DEPS as a cache variable or in the environment.
if(NOT SKF_WIN_DEPS AND DEFINED ENV{SKF_WIN_DEPS})
  set(SKF_WIN_DEPS "$ENV{SKF_WIN_DEPS}")
endif()
set(SKF_WIN_DEPS "${SKF_WIN_DEPS}" CACHE PATH "Prefix of the cross-built mbed TLS and OpenSSL (tools/windows/deps.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/${SKF_MINGW_PREFIX} ${SKF_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs run under wine when a test or a build step needs to run one.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
