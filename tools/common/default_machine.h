// The machine every tool boots when it is given no description: machines/default.json (an ATAPI
// CD-ROM drive with a generated, stamped disc on a PC whose tuning has something to find: the
// card's memory window known to the host, an 82365 controller serving the card). It is built
// into each program at build time (tools/common/default_machine.cmake), so a tool needs no file
// beside it and every tool boots the same default.
#pragma once

namespace tools {

// The description's JSON text (comments allowed, as in every machine description).
const char* DefaultMachineText();

}  // namespace tools
