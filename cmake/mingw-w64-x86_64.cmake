# 64-bit Windows with Debian's MinGW-w64 cross compiler (posix thread model,
# which std::thread and std::mutex need). Libraries and headers are looked
# for under the cross compiler's own root only, and under QM_WINDOWS_PREFIX
# when it is set (the libraries scripts/windows-deps.sh builds for Windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(QM_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QM_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file too and need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
