// The update run: open the drive, create its command set, find the
// transport, show the versions, update, report.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/controller_table.h"
#include "app/fw_update_proc.h"
#include "common/console.h"
#include "common/log_mgr.h"
#include "controllers/command_set.h"
#include "controllers/command_set_factory.h"
#include "device/controller_traits.h"
#include "package/image_bin.h"
#include "platform/platform.h"

namespace {

CommandSetFactoryFn g_factory = nullptr;

// Device paths are built in a buffer of 124 characters and a terminator.
constexpr std::size_t kDevicePathCapacity = 124;
// A drive identifier longer than this is a complete device path.
constexpr std::size_t kShortIdentifier = 32;

// The NVMe controllers, whose transports are probed in the NVMe order.
bool IsNvmeController(std::uint32_t type) {
  switch (type) {
    case ctrl::kDM1160:
    case ctrl::kDM2263:
    case ctrl::kDM5216:
    case ctrl::kDM5216F:
    case ctrl::kDA5220:
    case ctrl::kTK1202:
    case ctrl::kTK1602:
    case ctrl::kDM1602:
      return true;
    default:
      return false;
  }
}

// The controllers whose update takes the vendor commit option.
bool UsesCommitOption(std::uint32_t type) {
  return type == ctrl::kTK1202 || type == ctrl::kTK1602 || type == ctrl::kDM1602;
}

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

// The device path in `path`: a long identifier is the path itself, a drive
// number (or any first byte up to 'A', as a signed char) names a physical
// drive, anything else a volume letter. False, with errno set, for an
// identifier that does not fit: it is refused rather than cut to another
// device's name.
bool DevicePathFor(const char* driveId, std::size_t idCapacity, char (&path)[kDevicePathCapacity + 1]) {
  const std::size_t idLength = strnlen(driveId, idCapacity);
  if (idLength > kDevicePathCapacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (idLength > kShortIdentifier)
    std::memcpy(path, driveId, idLength);
  else if (static_cast<signed char>(driveId[0]) <= 0x41)
    std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%.32s", driveId);
  else
    std::snprintf(path, sizeof path, "\\\\.\\%c:", driveId[0]);
  return true;
}

// The drive context the command set works through.
void FillContext(DriveContext& context, platform::Handle handle, const ControllerRow& row,
                 std::uint32_t interfaceKind, bool verbose) {
  context.ownerHandle = handle;
  context.deviceHandle = handle;
  context.interfaceKind = static_cast<std::uint8_t>(interfaceKind);
  context.controllerType = static_cast<std::uint8_t>(row.type);
  context.reserved = 0;
  std::memcpy(context.controllerName, row.name, sizeof context.controllerName);
  context.controllerTypeNumber = static_cast<std::int32_t>(row.type);
  context.busClass = static_cast<std::int32_t>(row.busClass);
  context.verbose = verbose;
}

// With IF_AUTO, the transport is the first interface kind on which the drive
// reports its revision; IF_UNKNOWN when none does.
void ProbeInterface(CPrivateCmd& command, DriveContext& context, std::uint32_t controllerType) {
  if (context.interfaceKind != IF_AUTO) return;
  static constexpr std::uint8_t kNvmeOrder[] = {IF_NVME_STORAGE, IF_NVME_IRST, IF_NVME_BRIDGE,
                                                IF_NVME_MINIPORT};
  static constexpr std::uint8_t kSataOrder[] = {IF_ATA, IF_SAT};
  const std::span<const std::uint8_t> order =
      IsNvmeController(controllerType) ? std::span<const std::uint8_t>(kNvmeOrder) : kSataOrder;
  for (const std::uint8_t kind : order) {
    context.interfaceKind = kind;
    if (command.GetFwRevision() != nullptr) {
      // The failed tries of other transports are not the later steps'
      // failures.
      platform::SetFailure(platform::kErrorSuccess);
      return;
    }
  }
  context.interfaceKind = IF_UNKNOWN;
  platform::SetFailure(platform::kErrorDevNotExist);  // without any transport, that is the failure
}

}  // namespace

void SetCommandSetFactory(CommandSetFactoryFn factory) { g_factory = factory; }

int FwUpdateProc::Run() {
  rebootRequest = 0;
  char path[kDevicePathCapacity + 1] = {};
  const platform::Handle handle =
      DevicePathFor(driveId, sizeof driveId, path) ? platform::OpenDevice(path) : platform::kInvalidHandle;
  if (handle == platform::kInvalidHandle) {
    const int error = errno;
    LogPrintf("open %s error, errno=%d\n", driveId, error);
    NoteFailure(std::string("the drive ") + path + " could not be opened (errno=" + std::to_string(error) +
                ": " + std::strerror(error) + ")");
    return -1;
  }

  const ControllerRow& row = ControllerTable[ctrlIndex < kControllerRows ? ctrlIndex : kControllerRows - 1];
  std::unique_ptr<CPrivateCmd> command((g_factory ? g_factory : CreateCommandSet)(row.type));
  DriveContext context;
  bool succeeded = false;
  if (!command) {
    LogPrintf("please select a ctrltype.\n");
    NoteFailure(std::string("this program has no update procedure for controller ") + row.name);
  } else {
    if (UsesCommitOption(row.type)) command->commitOption = vendorOption;
    FillContext(context, handle, row, interfaceKind, debug != 0);
    command->drive = &context;
    ProbeInterface(*command, context, row.type);
    LogPrintf("interface is %d.\n", context.interfaceKind);
    succeeded = ShowVersions(*command) && UpdateDrive(*command);
  }

  platform::CloseDevice(handle);
  command.reset();
  if (succeeded) LogPrintf("success\n");
  {
    std::lock_guard<std::mutex> lock(common::LogMutex());  // keeps the line end after queued messages
    std::printf("\n");
  }
  return succeeded ? 0 : -1;
}

bool FwUpdateProc::ShowVersions(CPrivateCmd& command) {
  if (queryRevision) {
    const char* revision = command.GetFwRevision();
    if (!revision) {
      const int error = errno;
      LogPrintf("Get fw reversion error(errno=%d)\n", error);
      NoteFailure("reading the firmware revision failed (errno=" + std::to_string(error) + ": " +
                  std::strerror(error) + ")");
      return false;
    }
    LogPrintf("Current fw reversion:%s\n", revision);
  }
  if (queryVersion) {
    platform::SetFailure(platform::kErrorSuccess);  // a number in its line is its own
    const char* version = command.GetFwVersion();
    if (!version) {
      const int error = errno;
      LogPrintf("Get fw version error(errno=%d)\n", error);
      NoteFailure("reading the firmware version failed (errno=" + std::to_string(error) + ": " +
                  std::strerror(error) + ")");
      return false;
    }
    LogPrintf("Current fw version:%s\n", version);
  }
  return true;
}

std::optional<int> FwUpdateProc::UpdateFromImageFile(CPrivateCmd& command) {
  std::vector<std::uint8_t> file;
  const std::uint8_t* image = nullptr;
  std::uint32_t imageLength = 0;
  if (!ReadWholeFile(pkgPath, &file)) {
    LogPrintf("Open %s error, %s.\n", pkgPath, std::strerror(errno));
    NoteFailure(std::string("the image file ") + pkgPath + " cannot be read");
    return std::nullopt;
  }
  if (!PhaseImageBin(file.data(), static_cast<std::uint32_t>(file.size()), &image, &imageLength)) {
    NoteFailure(std::string("the image file ") + pkgPath + " is not an image");
    return std::nullopt;  // PhaseImageBin printed why
  }
  return command.UpdateFromImage(image, imageLength, updateMode, 0, 0, imageFlag);
}

bool FwUpdateProc::UpdateDrive(CPrivateCmd& command) {
  if (!doUpdate || logMgr->RestartPending()) return true;
  // The last moment an interrupt may stop the run: once the update
  // procedure runs, interrupts wait for it to return (and say so at once).
  SetTransferActive(true);
  if (StopForInterrupt()) {
    SetTransferActive(false);
    return false;
  }
  platform::SetFailure(platform::kErrorSuccess);  // the procedure's lines name its own failures
  const std::optional<int> result = EndsWithBinIgnoringCase(pkgPath)
                                        ? UpdateFromImageFile(command)
                                        : command.UpdateFromPackage(pkgPath, updateMode);
  SetTransferActive(false);
  if (!result) return false;
  if (*result != 0 && *result != kUpdateOkActive) {
    LogPrintf("update fw to %s errcode=%d\n", driveId, *result);
    NoteFailure(std::string("the firmware update of drive ") + driveId +
                " failed (errcode=" + std::to_string(*result) + ", the update procedure's result)");
    return false;
  }
  CountDown(waitSeconds);
  LogPrintf("\rupdate fw to %s %s", driveId, "success\n");
  // The notice whenever the new image waits for a reset: the procedure's
  // code says so, or the commit found the drive needs one.
  if (*result != kUpdateOkActive || (command.drive && command.drive->imageAwaitsReset))
    LogPrintf("New firmware will take effect after powering off and restart computer.\n");
  return true;
}
