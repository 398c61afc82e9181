// The ATA handler of the vendor layer: the vendor channel as 48-bit
// FCh/FDh and 28-bit FAh/FBh taskfiles, the sector protocol (8Fh / 8Ah with
// LBA FFh/34h/12h) and SET FEATURES DAh. It decodes the taskfile; the
// channel, the authorization and the vendor state are the shared layer's
// (VendorPersonality).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/families/vendor_personality.h"

namespace sim {

class VendorAtaHandler {
 public:
  explicit VendorAtaHandler(VendorPersonality& vendor) : v_(vendor) {}
  // NotHandled for a command that is none of these (or a form the
  // family's configuration does not answer).
  AtaResult Handle(Drive& drive, AtaCommand& cmd);
  // Drive reset: a command block waiting for its data phase is dropped.
  void Reset() { sectorBlock_.reset(); }

 private:
  AtaResult SectorProtocol(Drive& drive, AtaCommand& cmd);
  AtaResult SetFeatures(AtaCommand& cmd);

  VendorPersonality& v_;
  std::optional<std::array<std::uint8_t, 512>> sectorBlock_;  // awaiting its data phase
};

}  // namespace sim
