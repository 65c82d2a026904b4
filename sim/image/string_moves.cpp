// String instructions with a repeat prefix, made as one run on a bus: rep ins / rep outs at one
// port, and rep movs whose source or destination is device memory (the card's window). The
// emulator would make each element through a callback of its own; a bus run makes the same
// accesses at the same virtual times (and falls back to single accesses while the recorder is on),
// so outcomes and traces do not change. Everything else about such an instruction is left to the
// emulator: no repeat count, a descending copy, an override prefix, memory the driver may not
// use, a copy between two ordinary buffers or two devices.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/image/guest_cpu.h"
#include "sim/platform.h"

namespace sim {

namespace {

constexpr std::uint32_t kDirectionFlag = 1u << 10;

enum class StringKind { In, Out, Move };
struct StringOp {
  StringKind kind;
  unsigned width;
};

bool string_opcode(std::uint8_t b) { return b == 0x6C || b == 0x6D || b == 0x6E || b == 0x6F || b == 0xA4 || b == 0xA5; }

// The forms handled: an opcode after a repeat prefix and at most an operand-size prefix.
std::optional<StringOp> string_op(const std::uint8_t* b, unsigned n) {
  if (n < 2 || n > 3 || !string_opcode(b[n - 1])) return std::nullopt;
  bool rep = false, narrow = false;
  for (unsigned i = 0; i + 1 < n; ++i) {
    if (b[i] == 0xF3 && !rep) {
      rep = true;
    } else if (b[i] == 0x66 && !narrow) {
      narrow = true;
    } else {
      return std::nullopt;
    }
  }
  if (!rep) return std::nullopt;
  const std::uint8_t op = b[n - 1];
  const unsigned width = (op & 1) == 0 ? 1 : narrow ? 2 : 4;
  const StringKind kind = op <= 0x6D ? StringKind::In : op <= 0x6F ? StringKind::Out : StringKind::Move;
  return StringOp{kind, width};
}

void hook_string(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<GuestCpu*>(user)->string_instruction(static_cast<std::uint32_t>(address), size);
}

}  // namespace

void GuestCpu::watch_string_moves(std::uint32_t start, std::uint32_t size) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(start));
  for (std::uint32_t i = 0; i < size; ++i) {
    if (!string_opcode(code[i])) continue;
    // Every start the prefixes allow; a hook where no instruction starts never runs.
    for (std::uint32_t n = 2; n <= 3 && n <= i + 1; ++n) {
      const std::uint32_t at = start + i + 1 - n;
      if (!string_op(code + i + 1 - n, n) || std::count(string_hooks_.begin(), string_hooks_.end(), at)) continue;
      uc_hook h;
      if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_string), this, at, at) != UC_ERR_OK)
        throw GuestFault("emulator: installing a hook on a string instruction");
      string_hooks_.push_back(at);
    }
  }
}

// Ordinary memory the driver may use, wholly: the image, its stack, what the port layer shares.
bool GuestCpu::plain_memory(std::uint32_t start, std::uint64_t bytes) const {
  return bytes <= 0xFFFFFFFFu && reachable(start, static_cast<std::uint32_t>(bytes));
}

void GuestCpu::put_memory(std::uint32_t start, const std::uint8_t* data, std::uint32_t bytes) {
  // The image may hold code the emulator translated: written through it, so that it knows.
  for (const auto& [a, b] : host_maps_)
    if (start >= a && start + std::uint64_t(bytes) <= b) {
      if (uc_mem_write(uc_, start, data, bytes) != UC_ERR_OK) throw GuestFault("emulator: writing guest memory");
      return;
    }
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)), data, bytes);
}

void GuestCpu::string_instruction(std::uint32_t address, std::uint32_t size) {
  guarded([&] {
    std::uint8_t bytes[3];
    if (size > sizeof bytes || uc_mem_read(uc_, address, bytes, size) != UC_ERR_OK) return;
    const auto op = string_op(bytes, size);
    const std::uint32_t count = reg(UC_X86_REG_ECX);
    if (!op || count == 0 || (reg(UC_X86_REG_EFLAGS) & kDirectionFlag)) return;
    const std::uint64_t total = std::uint64_t(count) * op->width;
    const std::uint32_t esi = reg(UC_X86_REG_ESI), edi = reg(UC_X86_REG_EDI);
    const auto length = static_cast<std::uint32_t>(total);
    const auto* source = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(esi));
    switch (op->kind) {
      case StringKind::In: {
        if (!plain_memory(edi, total)) return;
        run_buffer_.resize(length);
        platform_.io.read_run(reg(UC_X86_REG_EDX) & 0xFFFF, op->width, count, false, run_buffer_.data());
        put_memory(edi, run_buffer_.data(), length);
        set_reg(UC_X86_REG_EDI, edi + length);
        break;
      }
      case StringKind::Out: {
        if (!plain_memory(esi, total)) return;
        platform_.io.write_run(reg(UC_X86_REG_EDX) & 0xFFFF, op->width, count, false, source);
        set_reg(UC_X86_REG_ESI, esi + length);
        break;
      }
      case StringKind::Move: {
        if (total > 0xFFFFFFFFu) return;
        const auto from = platform_.linear.translate_range(esi, length);
        const auto to = platform_.linear.translate_range(edi, length);
        if (from && !to && esi % op->width == 0 && plain_memory(edi, total)) {
          run_buffer_.resize(length);
          platform_.memory.read_run(*from, op->width, count, true, run_buffer_.data());
          put_memory(edi, run_buffer_.data(), length);
        } else if (to && !from && edi % op->width == 0 && plain_memory(esi, total)) {
          platform_.memory.write_run(*to, op->width, count, true, source);
        } else {
          return;
        }
        set_reg(UC_X86_REG_ESI, esi + length);
        set_reg(UC_X86_REG_EDI, edi + length);
        break;
      }
    }
    set_reg(UC_X86_REG_ECX, 0);
    set_reg(UC_X86_REG_EIP, address + size);
  });
}

}  // namespace sim
