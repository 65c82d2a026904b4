// Fixed-width types and calling conventions shared by the driver and the platform it runs on.
#pragma once

#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;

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

static_assert(sizeof(void*) == 4, "the driver is a 32-bit driver: build it with -m32");
