// The fault matrix: every request of a rehearsal's clean run faulted in
// turn with each effect the transport can carry.
#pragma once

#include <string>
#include <vector>

#include "tests/faults/rehearsal.h"

namespace faultrun {

struct MatrixEffect {
  std::string name;  // "win", "status", ...
  std::string text;  // fault text after "nth=<k>,"
};

// The effects for a rehearsal's transport: a Windows error, the drive's own
// error status (ATA error, NVMe status), sense data (SAT, USB bridge), an
// SRB return code (miniport, RST), the same error and status after the
// drive acted, a ten-minute delay, and a Windows error on every request
// from the k-th on.
std::vector<MatrixEffect> EffectsFor(sim::Transport transport);

}  // namespace faultrun
