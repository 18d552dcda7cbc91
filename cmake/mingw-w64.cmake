# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, so
# std::thread and std::mutex work) and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORU_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ORU_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORU_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ORU_MINGW_TRIPLE})
if(ORU_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORU_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${ORU_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables carry their C and C++ runtimes, so Wine needs no DLLs from the compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
