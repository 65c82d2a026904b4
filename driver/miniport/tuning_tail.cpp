// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "miniport/miniport.h"

void TuneAdapter(AdapterExtension*, PORT_CONFIGURATION_INFORMATION*, const TuningRequest&) {}
