// The two boots' request sequences.
#pragma once

#include "host/types.h"

namespace qhost {

void run_cdrom_boot(const u8* iso, u32 iso_bytes);
void run_disk_boot();

}  // namespace qhost
