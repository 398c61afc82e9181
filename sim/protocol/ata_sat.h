// The ATA command-level decoder: an ATA command, however it was framed
// (native ATA pass-through, SAT CDB), run on the drive model; and the SATA
// translation layer that takes ATA PASS-THROUGH CDBs.
#pragma once

#include <cstdint>
#include <span>

#include "sim/protocol/request.h"
#include "sim/protocol/scsi_commands.h"

namespace sim::detail {

// Runs an ATA command on the drive (faults already applied by the caller).
struct AtaOutcome {
  bool error = false;  // Status ERR
  std::uint8_t status = kAtaStatusOk;
  std::uint8_t errorReg = 0;
  AtaRegisters out;
  std::uint32_t transferred = 0;
};
AtaOutcome RunAta(IoctlContext& ctx, Transport transport, const AtaRegisters& regs, Direction dir,
                  std::span<std::uint8_t> data);

// The drive's side of one ATA command a front end decoded (registers,
// direction, the data buffer exactly as long as the transfer): the faults
// whose effects the front end can give (`allowed`, kEffect*), the command
// on the drive, a read's data copied into `data`. `failed`: a fault failed
// the request outright (ctx holds its error); else `effect` is the fault
// whose effect the answer gives (null: none), taken from ctx.
struct AtaExchange {
  bool failed = false;
  const Fault* effect = nullptr;
  AtaOutcome outcome;
};
AtaExchange ExchangeAta(IoctlContext& ctx, Transport transport, unsigned allowed, const AtaRegisters& regs,
                        Direction dir, std::span<std::uint8_t> data);
// An injected ATA error (the fault's Status and Error) as the command's
// outcome, nothing transferred; the command log says the same.
void ApplyAtaError(IoctlContext& ctx, const Fault& f, AtaOutcome& o);

// SCSI ATA PASS-THROUGH (16) 85h and (12) A1h, as a SATA translation layer
// takes them. The transfer the CDB describes must agree with the data
// buffer and its direction (dataIn: the kScsiData* values).
void SatCommand(IoctlContext& ctx, std::span<const std::uint8_t> cdb, std::uint8_t dataIn,
                std::span<std::uint8_t> data, ScsiResult& r);

}  // namespace sim::detail
