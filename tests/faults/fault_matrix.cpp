/*
 * Builds the effect list for one transport: ATA and SAT get an ATA error and the others an NVMe
 * status, sense data only on SAT and bridge, an SRB code only on miniport and RST, then the
 * after-the-drive, delay and persistent variants on every transport.
 */
#include "tests/faults/fault_matrix.h"

namespace faultrun {

std::vector<MatrixEffect> EffectsFor(sim::Transport transport) {
  const bool ata = transport == sim::Transport::kAta || transport == sim::Transport::kSat;
  const std::string status = ata ? "ata_error=0x04" : "nvme_status=0x0006";
  std::vector<MatrixEffect> effects = {{"win", "win=1117"}, {"status", status}};
  if (transport == sim::Transport::kSat || transport == sim::Transport::kBridge)
    effects.push_back({"sense", "sense=4/44/0"});
  if (transport == sim::Transport::kMiniport || transport == sim::Transport::kIrst)
    effects.push_back({"srb", "srb=1"});
  effects.push_back({"after-win", "after,win=1117"});
  effects.push_back({"after-status", "after," + status});
  effects.push_back({"delay", "delay=600000"});
  effects.push_back({"persistent", "every,win=1117"});
  return effects;
}

}  // namespace faultrun
