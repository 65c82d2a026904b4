# 32-bit x86 build with clang (the fuzzers: libFuzzer and the sanitizers come with Debian clang).
include(${CMAKE_CURRENT_LIST_DIR}/i386.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
