// The NVMe command-level decoder (see nvme_admin.h).
#include "sim/protocol/nvme_admin.h"

namespace sim::detail {

// The command identifier is little-endian in bytes 2-3 and the status is cut to 15 bits. For
// example, status 0002h gives (2<<17)|(1<<16) = 00050000h, OR the identifier.
std::uint32_t CompletionDw3(const std::array<std::uint8_t, 64>& command, std::uint16_t status) {
  const std::uint32_t cid = command[2] | (command[3] << 8);
  return (static_cast<std::uint32_t>(status & 0x7FFF) << 17) | (1u << 16) | cid;
}

Direction NvmeOpcodeDirection(std::uint8_t opcode, bool* bidirectional) {
  // The flag is written only when a pointer is given. Opcode 03h (bits 1:0 = 11b) reports kNone
  // with the flag set.
  if (bidirectional) *bidirectional = (opcode & 3) == 3;
  switch (opcode & 3) {
    case 1:
      return Direction::kToDevice;
    case 2:
      return Direction::kFromDevice;
    default:
      return Direction::kNone;
  }
}

NvmeResult RunNvme(IoctlContext& ctx, Transport transport, const std::array<std::uint8_t, 64>& command,
                   bool admin, Direction dir, std::span<std::uint8_t> data) {
  NvmeCommand cmd;
  cmd.transport = transport;
  cmd.admin = admin;
  cmd.raw = command;
  cmd.direction = dir;
  cmd.data = data;
  // The drive's status and dw0 are copied into the command log, and success is taken from the
  // status.
  NvmeResult r = ctx.drive->ExecuteNvme(cmd);
  ctx.dc.nvmeStatus = r.status;
  ctx.dc.nvmeDw0 = r.dw0;
  ctx.dc.success = r.status == kNvmeSuccess;
  return r;
}

}  // namespace sim::detail
