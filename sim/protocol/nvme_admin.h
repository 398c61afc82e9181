// The NVMe command-level decoder: an NVMe command, however it was framed
// (storage protocol command, miniport SRB, bridge tunnel, NVMe/TCP
// capsule), run on the drive model, and the completion it gives.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sim/protocol/request.h"

namespace sim::detail {

// Runs an NVMe command on the drive.
NvmeResult RunNvme(IoctlContext& ctx, Transport transport, const std::array<std::uint8_t, 64>& command,
                   bool admin, Direction dir, std::span<std::uint8_t> data);

// Completion queue entry dword 3 for a status: status field in bits 31:17,
// phase tag set, command identifier from CDW0 bits 31:16.
std::uint32_t CompletionDw3(const std::array<std::uint8_t, 64>& command, std::uint16_t status);

// Direction an NVMe opcode implies (bits 1:0: 01 to the controller, 10 from
// it, 00 none, 11 bidirectional -> reported as kNone with `bidirectional`).
Direction NvmeOpcodeDirection(std::uint8_t opcode, bool* bidirectional = nullptr);

}  // namespace sim::detail
