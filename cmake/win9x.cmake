# The shipped driver for Windows 95/98: Debian's mingw-w64 i686 cross compiler and binutils
# (g++-mingw-w64-i686-win32, binutils-mingw-w64-i686), building a freestanding PE32 image.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WRP_CROSS i686-w64-mingw32)
# The -win32 variants by name: the unsuffixed names follow an alternative that may point at the
# posix-threads build, which brings a threads runtime the driver has no use for.
set(CMAKE_C_COMPILER ${WRP_CROSS}-gcc-win32)
set(CMAKE_CXX_COMPILER ${WRP_CROSS}-g++-win32)
set(CMAKE_ASM_COMPILER ${WRP_CROSS}-gcc-win32)
set(CMAKE_OBJDUMP ${WRP_CROSS}-objdump)
set(CMAKE_DLLTOOL ${WRP_CROSS}-dlltool)

# The era's processors: a 486 or a first Pentium has no CMOV, FCOMI or long NOP, so both the
# compiler and the assembler (which pads alignment with NOPs) are held to the 486.
# No C runtime, no exceptions or unwind tables: every object would carry .eh_frame otherwise.
# Ring-0 code of 32-bit Windows keeps the stack 4-byte aligned, and its stacks are small: frames are
# not padded to 16 bytes. Zero-initialised statics stay in initialised data (no loader is relied on
# to zero a section with no file data), and no object carries the compiler's identification.
set(WRP_WIN9X_FLAGS "-march=i486 -mtune=i486 -Wa,-march=i486 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fno-threadsafe-statics -mpreferred-stack-boundary=2 -fno-zero-initialized-in-bss -fno-ident")
set(CMAKE_C_FLAGS_INIT "${WRP_WIN9X_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${WRP_WIN9X_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "-march=i486 -Wa,-march=i486")

set(CMAKE_FIND_ROOT_PATH /usr/${WRP_CROSS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compiler is checked by compiling only: a test program could not link without a runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
