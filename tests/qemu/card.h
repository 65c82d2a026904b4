// The PC Card adapter presented on QEMU's primary IDE channel: the task file (0x1F0-0x1F7) and
// Alternate Status / Device Control (0x3F6) are QEMU's own; the card's control register
// CardControl (control block + 1, 0x3F7) lives here. Its read-back answers bit 1 (powered up)
// 20 ms after the first write, and bit 3 right after 0x10 when burst assist is on; between the
// trial codes 0x91 and 0x90 data reads answer the test pattern 0xAA5555AA. Every byte must come
// in one of the card's sequences, and every data-port block move inside its burst bracket; each
// departure is a failed check naming it.
//
// The interrupt: a device keeps an interrupt pending until its Status is read, and nIEN only
// gates the pin, so clearing nIEN with an interrupt pending asserts INTRQ. QEMU's IDE raises
// its line only when the interrupt happens and drops an interrupt that came while nIEN was set;
// the card presents that one: when Device Control clears nIEN after a data-out block or command
// with no Status read since, the host signals IRQ 14 once the device is no longer busy.
#pragma once

#include "host/types.h"

namespace qhost::card {

constexpr u32 kCommandBlock = 0x1F0;
constexpr u32 kControlBlock = 0x3F6;

void configure(bool burst_assist);
u32 read_port(u32 port, unsigned width);
void write_port(u32 port, unsigned width, u32 value);
// Data-port block moves (count elements of width bytes), bracket-checked.
void read_data(unsigned width, void* buffer, u32 count);
void write_data(unsigned width, const void* buffer, u32 count);
bool is_card_port(u32 port, u32 length);
unsigned violations();
u32 interrupts_presented();
// Data-port block moves outside the trials, by width (2 or 4).
u32 blocks_moved(unsigned width);
u32 card_control_writes();

}  // namespace qhost::card
