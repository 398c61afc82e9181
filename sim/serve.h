// zentrafw-sim --serve: the simulated drives served to this machine's
// kernel as real block devices, so that the production program reaches
// them through the kernel's own storage stack.
//
// NVMe drives on the storage transport become NVMe/TCP controllers
// (sim/frontends/nvme_tcp.h); ATA drives and USB-bridge drives become SCSI
// logical units of the kernel's SCSI target (sim/frontends/scsi_target.h).
// One line per served drive, then "ready", go to `out` (flushed); the loop
// runs until SIGTERM or SIGINT, then everything set up is removed.
//
// Faults: a fault's delay is real time (the answer is held, so that the
// host's own timeout fires); `drop` closes the connection / never answers.
#pragma once

#include <cstdio>
#include <string>

#include "sim/frontends/nvme_tcp.h"
#include "sim/sim.h"

namespace sim {

struct ServeOptions {
  NvmeTcpOptions nvmeTcp;
};

// Returns the exit code: 0 after a signal ended the loop, 1 when a drive
// could not be served (the reason on `err`, nothing left behind).
int Serve(Simulator& simulator, const ServeOptions& options, std::FILE* out, std::FILE* err);

}  // namespace sim
