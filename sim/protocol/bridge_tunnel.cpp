// The USB bridge's NVMe tunnel (see bridge_tunnel.h).
#include "sim/protocol/bridge_tunnel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/protocol/nvme_admin.h"

namespace sim::detail {

// The USB bridge's NVMe tunnel: vendor CDB A1h, byte 1 = admin flag (bit 7)
// and phase (bits 3:0), bytes 3-5 = transfer length (big-endian).
void BridgeCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                   std::span<std::uint8_t> data, ScsiResult& r) {
  DecodedCommand& dc = ctx.dc;
  // Bridge state lives on the drive across CDBs. Phase 0 stores a command, phases 1-3 run it, and
  // phase F returns its completion; the stage field enforces that order.
  Drive::BridgeState& st = ctx.drive->Bridge();
  dc.transport = Transport::kBridge;
  dc.kind = CommandKind::kScsiCdb;
  if (cdb.size() < 6) return InvalidField(r, ctx, "bridge CDB too short");
  const bool admin = cdb[1] & 0x80;
  const int phase = cdb[1] & 0x0F;
  dc.bridgePhase = phase;
  // Bits 6:4 of byte 1, all of byte 2 and every byte after byte 5 must be zero, so a 12-byte CDB
  // passes only when bytes 6-11 are zero.
  bool reservedSet = (cdb[1] & 0x70) != 0 || cdb[2] != 0;
  for (std::size_t i = 6; i < cdb.size(); ++i) reservedSet |= cdb[i] != 0;
  if (reservedSet) return InvalidField(r, ctx, "reserved bridge CDB bits set");
  // The 24-bit big-endian length must equal the buffer size exactly; for example, bytes 00 02 00
  // give 512.
  const std::uint32_t length = (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
  const std::uint32_t xfer = static_cast<std::uint32_t>(data.size());
  if (length != xfer) return InvalidField(r, ctx, "bridge transfer length disagrees with the data buffer");

  if (phase == 0x0) {  // command block to the bridge
    // A dataIn of 0 means data out. The fixed 512-byte size keeps the reads of bytes 0-3 and 8-71
    // below inside the buffer.
    if (xfer != 512 || dataIn != 0) return InvalidField(r, ctx, "bridge command phase needs 512 bytes out");
    dc.direction = Direction::kToDevice;
    dc.dataToDevice.assign(data.begin(), data.end());
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    if (!f) {
      if (std::memcmp(data.data(), "NVME", 4) != 0) {
        SetSense(r, 0x05, 0x26, 0x00);  // invalid field in parameter list
        dc.note = "bridge command block without \"NVME\"";
        return;
      }
      // Bytes 8-71 of the block are the 64-byte NVMe command. Storing a new block discards any
      // earlier command and its result, even one whose completion was never read.
      std::copy(data.begin() + 8, data.begin() + 72, st.command.begin());
      st.admin = admin;
      st.stage = Drive::BridgeState::Stage::kCommand;
      st.result = {};
    }
    // When a fault fired, the block was not stored and the stage is unchanged. FaultFor with only
    // kEffectSense leaves in f or ctx.after only faults that carry sense, which is why f->sense is
    // read without a check.
    if ((f = Effect(ctx, f))) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    r.transferred = xfer;
    dc.success = true;
    return;
  }
  if (phase == 0xF) {  // completion block from the bridge
    if (xfer != 512 || dataIn != 1) return InvalidField(r, ctx, "bridge completion phase needs 512 bytes in");
    dc.direction = Direction::kFromDevice;
    dc.bytesRequested = xfer;
    // A completion can be read only after a data or no-data phase ran the command.
    if (st.stage != Drive::BridgeState::Stage::kDone) {
      SetSense(r, 0x05, 0x2C, 0x00);  // command sequence error
      dc.note = "bridge completion without an executed command";
      return;
    }
    bool failed = false;
    const Fault* f = FaultFor(ctx, kEffectSense, &failed);
    if (failed) return;
    if (!f) {
      std::fill(data.begin(), data.end(), 0);
      std::memcpy(data.data(), "NVME", 4);
      // The completion block holds "NVME", then dw0 at byte 8, dw1 at byte 12, and dw3 (status,
      // phase tag, command identifier) at byte 20; every other byte is zero.
      Put32(data.data() + 8, st.result.dw0);
      Put32(data.data() + 12, st.result.dw1);
      Put32(data.data() + 20, CompletionDw3(st.command, st.result.status));
      // Going back to idle means a second completion read gets COMMAND SEQUENCE ERROR.
      st.stage = Drive::BridgeState::Stage::kIdle;
    }
    if ((f = Effect(ctx, f))) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    r.transferred = xfer;
    dc.bytesReturned = xfer;
    dc.success = true;
    return;
  }
  if (phase != 0x1 && phase != 0x2 && phase != 0x3) return InvalidField(r, ctx, "unknown bridge phase");

  // Data / no-data phase: the NVMe command runs now.
  dc.hasNvme = true;
  // The stored command is logged before the stage check, so a refused data phase still shows which
  // command was pending.
  dc.nvme = st.command;
  dc.kind = st.admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
  if (st.stage != Drive::BridgeState::Stage::kCommand) {
    SetSense(r, 0x05, 0x2C, 0x00);
    dc.note = "bridge data phase without a command block";
    return;
  }
  bool bidirectional = false;
  // Bidirectional opcodes are always refused. Otherwise the phase must match the opcode's
  // direction; for example, opcode 06h (bits 1:0 = 10b, from the device) needs phase 2, and phase
  // 1 fits only a no-data opcode.
  const Direction opDir = NvmeOpcodeDirection(st.command[0], &bidirectional);
  Direction dir = Direction::kNone;
  if (phase == 0x1) {
    if (xfer != 0) return InvalidField(r, ctx, "bridge no-data phase with a transfer");
  } else if (phase == 0x2) {
    if (dataIn != 1) return InvalidField(r, ctx, "bridge data-in phase without DataIn");
    dir = Direction::kFromDevice;
  } else {
    if (dataIn != 0) return InvalidField(r, ctx, "bridge data-out phase without DataOut");
    dir = Direction::kToDevice;
  }
  if (bidirectional || (dir != opDir && !(dir == Direction::kNone && xfer == 0 && opDir == Direction::kNone)))
    return InvalidField(r, ctx, "bridge phase disagrees with the opcode's data direction");
  dc.direction = dir;
  if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
  if (dir == Direction::kFromDevice) dc.bytesRequested = xfer;
  bool failed = false;
  const Fault* f = FaultFor(ctx, kEffectNvme | kEffectSense, &failed);
  if (failed) return;
  // A sense fault here leaves the stage at kCommand, so the data phase can be sent again.
  if (f && f->sense) {
    SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    return;
  }
  NvmeResult result;
  if (!f) {
    // A read goes through a zeroed buffer, and the whole buffer is copied back whatever status the
    // command returned.
    std::vector<std::uint8_t> buffer;
    std::span<std::uint8_t> span = data;
    if (dir == Direction::kFromDevice) {
      buffer.assign(xfer, 0);
      span = buffer;
    }
    result = RunNvme(ctx, Transport::kBridge, st.command, st.admin, dir, span);
    if (dir == Direction::kFromDevice) {
      std::copy(buffer.begin(), buffer.end(), data.begin());
      dc.bytesReturned = xfer;
    }
  }
  // The command ran (or was refused by the fault): its completion waits.
  st.stage = Drive::BridgeState::Stage::kDone;
  st.result = result;
  // A fault taken here either reports sense (the stage is already kDone, so the completion with
  // the real result can still be read) or replaces the stored result with the injected NVMe
  // status, which the completion block then shows.
  if ((f = Effect(ctx, f))) {
    if (f->sense) return SetSense(r, f->sense->key, f->sense->asc, f->sense->ascq);
    result = NvmeResult::Error(*f->nvmeStatus);
    dc.nvmeStatus = result.status;
    st.result = result;
  }
  // The full buffer counts as transferred even when the NVMe status is an error; success follows
  // the status alone.
  r.transferred = xfer;
  dc.success = result.status == kNvmeSuccess;
}

}  // namespace sim::detail
