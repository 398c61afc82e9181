// Fault handling every front end shares (see request.h).
#include "sim/protocol/request.h"

namespace sim::detail {

// The request is marked as checked, and any delay advances the simulated clock before an effect is
// chosen. fired records the fault even when it is deferred until after the drive.
const Fault* ApplyFaults(IoctlContext& ctx) {
  ctx.faultChecked = true;
  Simulator::FaultOutcome outcome = ctx.sim.CheckFaults(ctx.dc);
  if (outcome.delayMs) ctx.sim.Advance(outcome.delayMs);
  ctx.dc.faulted = outcome.fault != nullptr;
  ctx.fired = outcome.fault;
  if (outcome.fault && outcome.fault->afterDrive) {
    ctx.after = outcome.fault;
    return nullptr;
  }
  return outcome.fault;
}

namespace {

// A fault applies if any one of its effects is one the transport allows.
bool EffectExists(const Fault& f, unsigned allowed) {
  return (f.ataError && (allowed & kEffectAta)) || (f.nvmeStatus && (allowed & kEffectNvme)) ||
         (f.sense && (allowed & kEffectSense)) || (f.srbReturnCode && (allowed & kEffectSrb));
}

}  // namespace

const Fault* FaultFor(IoctlContext& ctx, unsigned allowed, bool* failed) {
  *failed = false;
  const Fault* f = ApplyFaults(ctx);
  // The deferred after-drive fault is screened here as well: a Windows error, or no effect this
  // transport can express, moves it to afterFail. What remains in ctx.after is therefore a fault
  // Effect can hand to the caller.
  if (ctx.after && (ctx.after->winError || !EffectExists(*ctx.after, allowed))) {
    ctx.afterFail = ctx.after;
    ctx.after = nullptr;
  }
  if (!f) return nullptr;
  // The Windows error is checked before the effects, so a fault that carries both fails the IOCTL
  // outright.
  if (f->winError) {
    *failed = true;
    Fail(ctx, *f->winError, "injected fault: Windows error");
    return nullptr;
  }
  const bool applies = EffectExists(*f, allowed);
  if (!applies) {
    *failed = true;
    Fail(ctx, platform::kErrorIoDevice, "injected fault with no meaning on this transport");
    return nullptr;
  }
  return f;
}

}  // namespace sim::detail
