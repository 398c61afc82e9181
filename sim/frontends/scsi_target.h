// ATA drives and USB-bridge drives served as SCSI logical units of the
// kernel's own SCSI target (target_core_user, exported by tcm_loop).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/frontends/frontend.h"
#include "sim/sim.h"

namespace sim {

// Serves `drives` (ATA bus, or offering the USB-bridge transport); null
// with *error set when one cannot be served (nothing is left behind then).
std::unique_ptr<ServedFrontend> StartScsiTargetFrontend(Simulator& simulator, std::vector<Drive*> drives,
                                                        std::string* error);

}  // namespace sim
