// Fixed-width types and calling conventions shared by the driver and the platform it runs on.
// No C library header: the driver is freestanding, and a C library's headers may bring in a whole
// runtime's declarations. The compiler's own type macros give exactly the types <stdint.h> names.
#pragma once

using u8 = __UINT8_TYPE__;
using u16 = __UINT16_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;
using s8 = __INT8_TYPE__;
using s16 = __INT16_TYPE__;
using s32 = __INT32_TYPE__;
using uptr = __UINTPTR_TYPE__;  // an integer that holds a pointer

// Byte offset of a member in a record, for the layout checks.
#define WRP_OFFSETOF(type, member) __builtin_offsetof(type, member)

// The port layer's BOOLEAN is one byte: 0 false, any other value true.
using BOOLEAN = u8;
constexpr BOOLEAN kFalse = 0;
constexpr BOOLEAN kTrue = 1;

// The port driver's services and the miniport's registered routines use stdcall on x86.
#if defined(_MSC_VER)
#define WRP_STDCALL __stdcall
#define WRP_CDECL __cdecl
#else
#define WRP_STDCALL __attribute__((stdcall))
#define WRP_CDECL __attribute__((cdecl))
#endif

static_assert(sizeof(void*) == 4, "the driver is a 32-bit driver: build it for 32-bit x86");
static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);
static_assert(sizeof(uptr) == sizeof(void*));
