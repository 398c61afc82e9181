// The update run: open the drive, create its command set, find the
// transport, show the versions, update, report.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/controller_table.h"
#include "app/fw_update_proc.h"
#include "common/console.h"
#include "common/log_mgr.h"
#include "controllers/command_set.h"
#include "controllers/command_set_factory.h"
#include "package/image_bin.h"
#include "platform/platform.h"

namespace {

CommandSetFactoryFn g_factory = nullptr;

// Device paths are built in a buffer of 124 characters and a terminator.
constexpr std::size_t kDevicePathCapacity = 124;
// A drive identifier longer than this is a complete device path.
constexpr std::size_t kShortIdentifier = 32;

bool IsNvmeController(std::uint32_t type) {
  switch (type) {
    case 2:
    case 6:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
      return true;
    default:
      return false;
  }
}

bool UsesCommitOption(std::uint32_t type) { return type == 14 || type == 15 || type == 16; }

bool EndsWithBinIgnoringCase(const char* path) {
  const std::size_t n = std::strlen(path);
  if (n < 3) return false;
  const char* tail = path + n - 3;
  return (tail[0] | 0x20) == 'b' && (tail[1] | 0x20) == 'i' && (tail[2] | 0x20) == 'n';
}

// Reads a file whole; false with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::vector<std::uint8_t>* content) {
  std::FILE* file = platform::OpenFileForRead(path);
  if (!file) return false;
  std::uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    content->insert(content->end(), chunk, chunk + n);
    if (n < sizeof chunk) {
      ok = !std::ferror(file);
      break;
    }
    if (content->size() > 0xFFFFFFFFull - sizeof chunk) {
      errno = EFBIG;  // image sizes are 32-bit
      ok = false;
      break;
    }
  }
  std::fclose(file);
  return ok;
}

// An interrupt ends the countdown at once; the run then finishes as it
// would have.
void CountDown(std::int32_t seconds) {
  for (std::int32_t n = seconds; n >= 1 && !RunInterrupted(); --n) {
    LogPrintf("\r               ");
    std::fflush(stdout);
    LogPrintf("\rWaiting %ds", static_cast<int>(n));
    std::fflush(stdout);
    if (!platform::SleepUnlessInterrupted(1000)) break;
  }
}

}  // namespace

void SetCommandSetFactory(CommandSetFactoryFn factory) { g_factory = factory; }

int FwUpdateProc::Run() {
  rebootRequest = 0;

  // The device path: a long identifier is the path itself, a drive number
  // (or any first byte up to 'A', as a signed char) names a physical drive,
  // anything else a volume letter. A harness-supplied path that does not fit
  // the buffer is refused rather than cut to another device's name.
  char path[kDevicePathCapacity + 1] = {};
  const std::size_t idLength = strnlen(driveId, sizeof driveId);
  if (idLength > kDevicePathCapacity) {
    errno = ENAMETOOLONG;
    LogPrintf("open %s error, errno=%d\n", driveId, errno);
    return -1;
  }
  if (idLength > kShortIdentifier)
    std::memcpy(path, driveId, idLength);
  else if (static_cast<signed char>(driveId[0]) <= 0x41)
    std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%.32s", driveId);
  else
    std::snprintf(path, sizeof path, "\\\\.\\%c:", driveId[0]);

  const platform::Handle handle = platform::OpenDevice(path);
  if (handle == platform::kInvalidHandle) {
    LogPrintf("open %s error, errno=%d\n", driveId, errno);
    return -1;
  }

  bool failed = false;
  const ControllerRow& row = ControllerTable[ctrlIndex < kControllerRows ? ctrlIndex : kControllerRows - 1];
  std::unique_ptr<CPrivateCmd> command((g_factory ? g_factory : CreateCommandSet)(row.type));
  DriveContext context;
  if (!command) {
    LogPrintf("please select a ctrltype.\n");
    failed = true;
  } else {
    if (UsesCommitOption(row.type)) command->commitOption = vendorOption;
    context.ownerHandle = handle;
    context.deviceHandle = handle;
    context.interfaceKind = static_cast<std::uint8_t>(interfaceKind);
    context.controllerType = static_cast<std::uint8_t>(row.type);
    context.reserved = 0;
    std::memcpy(context.controllerName, row.name, sizeof context.controllerName);
    context.controllerTypeNumber = static_cast<std::int32_t>(row.type);
    context.busClass = static_cast<std::int32_t>(row.busClass);
    context.verbose = debug != 0;
    command->drive = &context;

    // The transport: the first interface kind on which the drive reports
    // its revision.
    if (context.interfaceKind == IF_AUTO) {
      static constexpr std::uint8_t kNvmeOrder[] = {IF_NVME_STORAGE, IF_NVME_IRST, IF_NVME_BRIDGE,
                                                    IF_NVME_MINIPORT};
      static constexpr std::uint8_t kSataOrder[] = {IF_ATA, IF_SAT};
      const bool nvme = IsNvmeController(row.type);
      const std::uint8_t* order = nvme ? kNvmeOrder : kSataOrder;
      const std::size_t tries = nvme ? std::size(kNvmeOrder) : std::size(kSataOrder);
      bool found = false;
      for (std::size_t i = 0; i < tries && !found; ++i) {
        context.interfaceKind = order[i];
        found = command->GetFwRevision() != nullptr;
      }
      // The failed tries of other transports are not the later steps'
      // failures; without any transport, that is the failure.
      if (found) {
        platform::SetFailure(platform::kErrorSuccess);
      } else {
        context.interfaceKind = IF_UNKNOWN;
        platform::SetFailure(platform::kErrorDevNotExist);
      }
    }
    LogPrintf("interface is %d.\n", context.interfaceKind);

    if (queryRevision) {
      const char* revision = command->GetFwRevision();
      if (!revision) {
        LogPrintf("Get fw reversion error(errno=%d)\n", errno);
        failed = true;
      } else {
        LogPrintf("Current fw reversion:%s\n", revision);
      }
    }
    if (!failed && queryVersion) {
      platform::SetFailure(platform::kErrorSuccess);  // a number in its line is its own
      const char* version = command->GetFwVersion();
      if (!version) {
        LogPrintf("Get fw version error(errno=%d)\n", errno);
        failed = true;
      } else {
        LogPrintf("Current fw version:%s\n", version);
      }
    }
    // The last moment an interrupt may stop the run: once the update
    // procedure runs, interrupts wait for it to return.
    if (!failed && doUpdate && !logMgr->RestartPending() && StopForInterrupt()) failed = true;
    if (!failed && doUpdate && !logMgr->RestartPending()) {
      platform::SetFailure(platform::kErrorSuccess);  // the procedure's lines name its own failures
      int result = 0;
      bool ran = true;
      if (EndsWithBinIgnoringCase(pkgPath)) {
        std::vector<std::uint8_t> file;
        const std::uint8_t* image = nullptr;
        std::uint32_t imageLength = 0;
        if (!ReadWholeFile(pkgPath, &file)) {
          LogPrintf("Open %s error, %s.\n", pkgPath, std::strerror(errno));
          ran = false;
        } else if (!PhaseImageBin(file.data(), static_cast<std::uint32_t>(file.size()), &image,
                                  &imageLength)) {
          ran = false;  // PhaseImageBin printed why
        } else {
          result = command->UpdateFromImage(image, imageLength, updateMode, 0, 0, imageFlag);
        }
      } else {
        result = command->UpdateFromPackage(pkgPath, updateMode);
      }
      if (!ran) {
        failed = true;
      } else if (result != 0 && result != 255) {
        LogPrintf("update fw to %s errcode=%d\n", driveId, result);
        failed = true;
      } else {
        CountDown(waitSeconds);
        LogPrintf("\rupdate fw to %s %s", driveId, "success\n");
        if (result != 255)
          LogPrintf("New firmware will take effect after powering off and restart computer.\n");
      }
    }
  }

  platform::CloseDevice(handle);
  command.reset();
  if (!failed) LogPrintf("success\n");
  {
    std::lock_guard<std::mutex> lock(common::LogMutex());  // keeps the line end after queued messages
    std::printf("\n");
  }
  return failed ? -1 : 0;
}
