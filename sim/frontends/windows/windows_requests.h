// The in-process front end: the Windows requests of the six transports,
// framed as a driver receives them (each handler returns the IOCTL's
// success).
#pragma once

#include <vector>

#include "sim/frontends/windows/request_layouts.h"
#include "sim/protocol/request.h"

namespace sim::detail {

// Transports (each returns the IOCTL's success).
bool HandleScsiGetAddress(IoctlContext& ctx);
bool HandleScsiPassThrough(IoctlContext& ctx, bool direct);
bool HandleAtaPassThrough(IoctlContext& ctx, bool direct);
bool HandleQueryProperty(IoctlContext& ctx);
bool HandleProtocolCommand(IoctlContext& ctx);
bool HandleFirmwareGetInfo(IoctlContext& ctx);
bool HandleFirmwareDownload(IoctlContext& ctx);
bool HandleFirmwareActivate(IoctlContext& ctx);
bool HandleMiniport(IoctlContext& ctx);

// Drives on a port, for the port transports.
std::vector<Drive*> DrivesOnPort(Simulator& sim, int port);

}  // namespace sim::detail
