// The bridge tunnel decoder: the USB bridge's NVMe tunnel, vendor CDB A1h
// whose phases carry a 512-byte "NVME" command block, the command's data
// and its completion block. The NVMe command runs on the drive model like
// any other (nvme_admin.h).
#pragma once

#include <cstdint>
#include <span>

#include "sim/protocol/scsi_commands.h"

namespace sim::detail {

// One CDB of the tunnel: byte 1 = admin flag (bit 7) and phase (bits 3:0),
// bytes 3-5 = transfer length (big-endian).
void BridgeCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                   std::span<std::uint8_t> data, ScsiResult& r);

}  // namespace sim::detail
