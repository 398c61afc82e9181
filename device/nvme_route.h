// The one route table of the NVMe kinds: for each of IF_NVME_STORAGE,
// IF_NVME_MINIPORT, IF_NVME_BRIDGE and IF_NVME_IRST the transport that
// carries an NVMe command (storage_ioctl.h, port_srb.h, usb_bridge.h) and
// its usual timeout and attempts. Identify, log pages, raw pass-through, the
// vendor exchanges and the firmware download all send through it.
#pragma once

#include <cstdint>

#include "device/nvme_admin.h"

struct NvmeRoute {
  // Carries one command; a transport reads only the limits it has.
  bool (*send)(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
               std::uint32_t attempts);
  std::uint32_t timeoutSeconds;
  std::uint32_t attempts;
  // Identify and log pages come from the property query, not a command.
  bool readsByQuery;
  // Default segment of the standard firmware download.
  std::uint32_t downloadChunk;

  NvmeRoute WithLimits(std::uint32_t timeout, std::uint32_t tries) const {
    NvmeRoute route = *this;
    route.timeoutSeconds = timeout;
    route.attempts = tries;
    return route;
  }
  NvmeRoute WithAtMostAttempts(std::uint32_t most) const {
    NvmeRoute route = *this;
    if (route.attempts > most) route.attempts = most;
    return route;
  }
};

// Default chunk lengths of the NVMe paths.
inline constexpr std::uint32_t kStorageDefaultChunk = 0x20000;
inline constexpr std::uint32_t kMiniportDefaultChunk = 0x20000;
inline constexpr std::uint32_t kBridgeDefaultChunk = 0x4000;
inline constexpr std::uint32_t kIsrtDefaultChunk = 0x4000;

// The route of an NVMe kind (2-5); null for every other kind.
const NvmeRoute* RouteFor(std::uint8_t kind);
// The checked storage protocol command (30 s, 4 attempts), for the
// controllers that need the driver's status looked at.
const NvmeRoute& CheckedStorageRoute();

// One command on a route.
bool SendOnRoute(const DriveContext* ctx, const NvmeRoute& route, const NvmeExchange& x);

// NVMe Get Log Page of `length` bytes (at least 4) on kinds 2-5; the
// further values go to CDW11-CDW13 (0 from every caller). Other kinds: false.
bool NvmeGetLogPage(const DriveContext* ctx, void* buffer, std::uint32_t length, std::uint8_t logId,
                    std::uint32_t cdw11, std::uint32_t cdw12, std::uint32_t cdw13, std::uint8_t* completion);

// NVMe Identify (4,096 bytes) with a CNS value on kinds 2-5. Other kinds: false.
bool NvmeIdentify(const DriveContext* ctx, void* buffer, std::uint32_t cns);

// NVMe Firmware Commit (10h, no data) with the CDW10 value on the route of
// a kind, at most 3 attempts.
bool NvmeMiniFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* completion);
bool BridgeNvmeFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* completion);
