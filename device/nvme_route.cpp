// The NVMe route table and the commands sent through it; see nvme_route.h.
#include "device/nvme_route.h"

#include "device/port_srb.h"
#include "device/storage_ioctl.h"
#include "device/usb_bridge.h"

namespace {

// Default 30-second timeout for the miniport, bridge, ISRT and checked-storage routes; the plain
// storage route uses 10 instead.
constexpr std::uint32_t kNvmeTimeoutSeconds = 30;
// Firmware commits pass this to WithAtMostAttempts on the route they use.
constexpr std::uint32_t kCommitAttempts = 3;

// The transports in the route's form: each takes what it uses.
bool ViaStorage(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t, std::uint32_t) {
  // Both the timeout and the attempt count are dropped, so SendStorageCommand never sees the
  // route's 10 s or 3 attempts.
  return SendStorageCommand(ctx, x);
}
bool ViaStorageChecked(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
                       std::uint32_t attempts) {
  // Passes the route's timeout and attempt count through unchanged.
  return SendStorageCommandChecked(ctx, x, timeoutSeconds, attempts);
}
bool ViaBridge(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds, std::uint32_t) {
  // Passes the timeout but drops the attempt count.
  return SendBridgeCommand(ctx, x, timeoutSeconds);
}

// Storage: the plain protocol command has its own envelope (10 s, 3 calls).
// The bridge tries once.
constexpr NvmeRoute kStorageRoute{&ViaStorage, 10, 3, true, kStorageDefaultChunk};
// The miniport and ISRT senders already match the route's signature, so they need no wrapper.
constexpr NvmeRoute kMiniportRoute{&SendMiniCommand, kNvmeTimeoutSeconds, 4, false, kMiniportDefaultChunk};
constexpr NvmeRoute kBridgeRoute{&ViaBridge, kNvmeTimeoutSeconds, 1, false, kBridgeDefaultChunk};
constexpr NvmeRoute kIsrtRoute{&SendIsrtCommand, kNvmeTimeoutSeconds, 4, false, kIsrtDefaultChunk};
// Also answers reads by query, like plain storage, but with 30 s and 4 attempts; RouteFor never
// returns it, only CheckedStorageRoute does.
constexpr NvmeRoute kCheckedStorageRoute{&ViaStorageChecked, kNvmeTimeoutSeconds, 4, true,
                                         kStorageDefaultChunk};

// The route comes from the given kind, not from ctx->interfaceKind; the completion pointer travels
// in the exchange.
bool CommitOn(const DriveContext* ctx, std::uint8_t kind, std::uint32_t cdw10, std::uint8_t* completion) {
  NvmeExchange x{FirmwareCommitCommand(cdw10)};
  x.completion = completion;
  return SendOnRoute(ctx, RouteFor(kind)->WithAtMostAttempts(kCommitAttempts), x);
}

}  // namespace

// Any other kind yields nullptr, which the log-page and identify reads turn into a false result.
const NvmeRoute* RouteFor(std::uint8_t kind) {
  switch (kind) {
    case IF_NVME_STORAGE:
      return &kStorageRoute;
    case IF_NVME_MINIPORT:
      return &kMiniportRoute;
    case IF_NVME_BRIDGE:
      return &kBridgeRoute;
    case IF_NVME_IRST:
      return &kIsrtRoute;
    default:
      return nullptr;
  }
}

const NvmeRoute& CheckedStorageRoute() { return kCheckedStorageRoute; }

// Each send uses the route's own timeout and attempt count, so changing them means passing a
// different route.
bool SendOnRoute(const DriveContext* ctx, const NvmeRoute& route, const NvmeExchange& x) {
  return route.send(ctx, x, route.timeoutSeconds, route.attempts);
}

bool NvmeGetLogPage(const DriveContext* ctx, void* buffer, std::uint32_t length, std::uint8_t logId,
                    std::uint32_t cdw11, std::uint32_t cdw12, std::uint32_t cdw13, std::uint8_t* completion) {
  // Fewer than 4 bytes has no dword count (it would wrap to 65,536 dwords).
  if (!DriveUsable(ctx) || buffer == nullptr || length < 4) return false;
  const NvmeRoute* route = RouteFor(ctx->interfaceKind);
  if (route == nullptr) return false;
  // Query-reading routes skip the command builder, so cdw11 to cdw13 and completion go unused on
  // this path.
  if (route->readsByQuery) return StorageLogPage(ctx, logId, buffer, length);
  const NvmeExchange x{
      GetLogPageCommand(logId, length, cdw11, cdw12, cdw13), buffer, length, kNvmeFromDrive, 0, completion};
  return SendOnRoute(ctx, *route, x);
}

bool NvmeIdentify(const DriveContext* ctx, void* buffer, std::uint32_t cns) {
  if (!DriveUsable(ctx) || buffer == nullptr) return false;
  const NvmeRoute* route = RouteFor(ctx->interfaceKind);
  if (route == nullptr) return false;
  if (route->readsByQuery) return StorageIdentify(ctx, cns, buffer);
  // The buffer must hold nvme::kIdentifySize bytes, since no length is passed in.
  const NvmeExchange x{IdentifyCommand(cns), buffer, nvme::kIdentifySize, kNvmeFromDrive};
  return SendOnRoute(ctx, *route, x);
}

// The drive's own interface kind is ignored, and DriveUsable is not checked before sending.
bool NvmeMiniFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* completion) {
  return CommitOn(ctx, IF_NVME_MINIPORT, cdw10, completion);
}

bool BridgeNvmeFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* completion) {
  return CommitOn(ctx, IF_NVME_BRIDGE, cdw10, completion);
}
