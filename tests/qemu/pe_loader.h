// Loads a miniport image as the Windows 95/98 loader does: its sections at the host's own
// page-aligned base (never the image's preferred one), base relocations applied, every import
// bound by name to a SCSIPORT.SYS service of the host, the read-only sections write-protected.
#pragma once

#include "host/types.h"

namespace qhost {

struct LoadedImage {
  u32 base = 0, size = 0, entry = 0, preferred = 0;
};

// The address a SCSIPORT.SYS import binds to, 0 when the port layer offers no such service.
using ImportBinder = u32 (*)(const char* name);
// True for a host service identifier the host serves.
using ServiceKnown = bool (*)(u32 id);

// False with `why` naming the reason when the file is no image the loader would accept.
bool load_image(const u8* file, u32 file_size, ImportBinder bind, ServiceKnown known, LoadedImage& out,
                const char*& why);

}  // namespace qhost
