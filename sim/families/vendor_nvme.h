// The NVMe handler of the vendor layer: the vendor channel as admin opcodes
// FEh / FDh / FAh / FBh (CDW14 = offset, CDW15 = sub-code, CDW10 = dwords),
// and the NVMe vendor exchange: C1h / C2h marked 00123400h + code in CDW14,
// the command block (code FFh), the download block (44h) and commit (45h),
// the code download DDh and the code write C1h with CDW12 80000088h. The
// USB bridge tunnel carries NVMe admin commands, so it serves that route
// too. The channel, the authorization and the vendor state are the shared
// layer's (VendorPersonality).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/families/vendor_personality.h"

namespace sim {

class VendorNvmeHandler {
 public:
  explicit VendorNvmeHandler(VendorPersonality& vendor) : v_(vendor) {}
  // NotHandled for a command that is none of these (or a form the
  // family's configuration does not answer).
  NvmeResult Handle(Drive& drive, NvmeCommand& cmd);
  // Drive reset: a command block waiting for its data phase is dropped.
  void Reset() { nvmeBlock_.reset(); }

 private:
  NvmeResult NvmeBlockWrite(Drive& drive, NvmeCommand& cmd, std::span<std::uint8_t> data);
  NvmeResult NvmeDataPhase(Drive& drive, NvmeCommand& cmd, std::uint8_t code, std::span<std::uint8_t> data);
  NvmeResult NvmeCodeDownload(NvmeCommand& cmd, std::span<std::uint8_t> data);
  NvmeResult NvmeCodeWrite(Drive& drive, NvmeCommand& cmd, std::span<std::uint8_t> data);
  NvmeResult Commit(Drive& drive, std::uint8_t slot, std::uint8_t action);

  VendorPersonality& v_;
  std::optional<std::array<std::uint8_t, 512>> nvmeBlock_;  // awaiting its data phase
};

}  // namespace sim
