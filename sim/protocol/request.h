// One request on its way from a front end to the drive: the context every
// front end fills (Windows IOCTL, NVMe/TCP capsule, SCSI target CDB) and
// the fault handling they share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/drive/bytes.h"
#include "sim/drive/command.h"
#include "sim/drive/fault.h"
#include "sim/drive/simulator.h"

namespace sim::detail {

// ---------------------------------------------------------------------------
// One IOCTL on its way through a transport
// ---------------------------------------------------------------------------

struct IoctlContext {
  IoctlContext(Simulator& s, Drive* d, int p, std::uint32_t c, std::vector<std::uint8_t>& buffer,
               std::uint32_t in, std::uint32_t out)
      : sim(s), drive(d), port(p), code(c), sys(buffer), inSize(in), outSize(out) {}
  Simulator& sim;
  Drive* drive = nullptr;  // the addressed drive (port requests: resolved by the handler)
  int port = -1;           // port handle: its number
  std::uint32_t code = 0;
  // The system buffer of a buffered IOCTL: max(in, out) bytes, the input
  // at its start and zeros after it. The handler writes its answer into it
  // and sets `returned`; that many bytes are copied to the caller's output.
  std::vector<std::uint8_t>& sys;
  std::uint32_t inSize = 0;
  std::uint32_t outSize = 0;
  std::uint32_t returned = 0;
  std::uint32_t error = 0;         // Windows error when the IOCTL fails
  std::span<std::uint8_t> direct;  // data behind a direct buffer pointer (for the trace)
  DecodedCommand dc;
  // Faults: whether this request was looked up already (every request is,
  // once), and a fault that applies after the drive carried the command
  // out: `after` for the transport to turn into its own error form (see
  // Effect), `afterFail` to fail the IOCTL with once the handler returns.
  bool faultChecked = false;
  const Fault* fired = nullptr;  // the fault whose effect decides this request (served front ends)
  const Fault* after = nullptr;
  const Fault* afterFail = nullptr;
};

// Fails the IOCTL with a Windows error; returns false for "return Fail(...)".
inline bool Fail(IoctlContext& ctx, std::uint32_t error, const char* note) {
  ctx.error = error;
  if (ctx.dc.note.empty()) ctx.dc.note = note;
  return false;
}

// Fault handling shared by the transports: looks the decoded command up,
// lets the delay pass and returns the fault whose effect applies before
// the drive sees the command (or null). A fault marked `afterDrive` is
// kept in ctx.after instead and null is returned: the command runs.
const Fault* ApplyFaults(IoctlContext& ctx);

// The same, for a transport on which only some effects exist: a Windows
// error, or an effect the transport cannot express, fails the IOCTL
// (*failed set, null returned); otherwise the fault to apply (or null).
// An after-the-drive fault whose effect the transport cannot express (or a
// Windows error) moves to ctx.afterFail: the IOCTL fails once the command
// ran.
enum : unsigned { kEffectAta = 1, kEffectNvme = 2, kEffectSense = 4, kEffectSrb = 8 };
const Fault* FaultFor(IoctlContext& ctx, unsigned allowed, bool* failed);

// The fault whose effect the transport gives its answer once the command
// ran (or was skipped): the `before` one, else the pending after-the-drive
// fault (taken: the dispatcher does not apply it again).
inline const Fault* Effect(IoctlContext& ctx, const Fault* before) {
  if (before) return before;
  const Fault* after = ctx.after;
  ctx.after = nullptr;
  return after;
}

}  // namespace sim::detail
