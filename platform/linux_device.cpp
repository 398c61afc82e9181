// Linux: the device back end behind platform::OpenDevice / DeviceIoControl.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/linux_backend.h"

namespace platform::linux_io {
namespace {

// The real seam: Open and Ioctl turn a failure into -errno, the form ErrnoFromKernel reads back,
// while Close ignores what close(2) answers.
class SystemKernel : public Kernel {
 public:
  int Open(const std::string& path, int flags) override {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? fd : -errno;
  }
  void Close(int fd) override { ::close(fd); }
  bool IsBlockDevice(int fd) override {
    struct stat st {};
    // A failed fstat counts as not a block device, so Open refuses the node with ENODEV.
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    const int result = ::ioctl(fd, request, argument);
    return result >= 0 ? result : -errno;
  }
};

struct ErrnoMapping {
  int errnoValue;
  std::uint32_t windowsError;
};

// WindowsErrorFor takes the first match; EPERM and EACCES, ENXIO and ENODEV, EBUSY and EAGAIN each
// share one Windows code, so the mapping cannot be reversed, and an errno not listed becomes
// kErrorGenFailure.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, kErrorSuccess},
    {EPERM, kErrorAccessDenied},
    {EACCES, kErrorAccessDenied},
    {ENOENT, kErrorFileNotFound},
    {ENXIO, kErrorDevNotExist},
    {ENODEV, kErrorDevNotExist},
    {EBADF, kErrorInvalidHandle},
    {EINVAL, kErrorInvalidParameter},
    {ENOTTY, kErrorInvalidFunction},
    {EOPNOTSUPP, kErrorNotSupported},
    {EIO, kErrorIoDevice},
    {ETIMEDOUT, kErrorSemTimeout},
    {EINTR, kErrorOperationAborted},
    {EBUSY, kErrorBusy},
    {EAGAIN, kErrorBusy},
    {ENOMEM, kErrorNotEnoughMemory},
    {EFAULT, kErrorNoAccess},
    {ENOBUFS, kErrorInsufficientBuffer},
    {EROFS, kErrorWriteProtect},
    {ENOMEDIUM, kErrorNotReady},
};

// The failure as both systems name it: errno for the runtime's messages,
// the last error for GetLastError.
void FailWithErrno(int errnoValue) {
  SetLastError(WindowsErrorFor(errnoValue));
  // Assigned after SetLastError, so errno holds errnoValue whatever that call did to it.
  errno = errnoValue;
}

// "\\.\<prefix><digits><suffix>" -> the number.
bool ParseDevicePath(std::string_view path, std::string_view prefix, std::string_view suffix,
                     unsigned long* number) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix) return false;
  path.remove_prefix(kDevicePrefix.size());
  // At least one character must lie between prefix and suffix, which also keeps the suffix substr
  // below in range; "\\.\Scsi2:" leaves "2:", the ":" is stripped and 2 is returned.
  if (path.substr(0, prefix.size()) != prefix || path.size() < prefix.size() + suffix.size() + 1)
    return false;
  path.remove_prefix(prefix.size());
  if (path.substr(path.size() - suffix.size()) != suffix) return false;
  path.remove_suffix(suffix.size());
  // At most nine digits keep the value below 10^9, so it cannot overflow; leading zeros pass, so
  // "PHYSICALDRIVE007" is drive 7.
  if (path.size() > 9) return false;
  unsigned long value = 0;
  for (char c : path) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  *number = value;
  return true;
}

}  // namespace

int ErrnoFromKernel(int negative) {
  constexpr int kLargestErrno = 4095;  // the kernel's own bound (MAX_ERRNO)
  // For example, -13 gives 13 (EACCES), while -5000 and 0 both give EIO.
  return negative < 0 && negative >= -kLargestErrno ? -negative : EIO;
}

std::uint32_t WindowsErrorFor(int errnoValue) {
  for (const ErrnoMapping& m : kErrnoTable)
    if (m.errnoValue == errnoValue) return m.windowsError;
  return kErrorGenFailure;
}

Kernel& RealKernel() {
  // A function-local static, built on the first call and shared by every caller afterwards.
  static SystemKernel kernel;
  return kernel;
}

Backend& SystemBackend() {
  static Backend backend(RealKernel(), Roots{});
  return backend;
}

Backend::~Backend() {
  // Handles still open at destruction have their descriptors closed here.
  for (auto& [handle, disk] : open_) kernel_.Close(disk.fd);
}

Handle Backend::Open(const char* path) {
  // A null path becomes empty, which matches neither device prefix and fails with ENOENT.
  const std::string_view text = path ? path : "";
  unsigned long number = 0;
  // Checked before PHYSICALDRIVE so a port path gets EOPNOTSUPP rather than ENOENT.
  if (ParseDevicePath(text, "Scsi", ":", &number)) {
    // The storage port of the miniport / RAID-driver interfaces: Linux has
    // none, so their requests end here with nothing sent.
    FailWithErrno(EOPNOTSUPP);
    return kInvalidHandle;
  }
  if (!ParseDevicePath(text, "PHYSICALDRIVE", "", &number)) {
    FailWithErrno(ENOENT);
    return kInvalidHandle;
  }
  // The disk list is read again on every Open, so a drive number means the current sysfs order; a
  // disk added or removed since the drive query can shift which disk an index names.
  const std::vector<Disk> disks = ListWholeDisks(roots_);
  if (number >= disks.size()) {
    FailWithErrno(ENOENT);
    return kInvalidHandle;
  }
  OpenDisk disk;
  disk.disk = disks[number];
  const std::string node = roots_.dev + "/" + disk.disk.name;
  const int fd = kernel_.Open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = ErrnoFromKernel(fd);
    // The root hint is printed only for permission failures; the errno still reaches FailWithErrno
    // either way.
    if (error == EACCES || error == EPERM)
      std::fprintf(stderr, "Opening %s needs root rights: run zentrafw as root (sudo).\n", node.c_str());
    FailWithErrno(error);
    return kInvalidHandle;
  }
  if (!kernel_.IsBlockDevice(fd)) {
    kernel_.Close(fd);
    FailWithErrno(ENODEV);
    return kInvalidHandle;
  }
  std::uint32_t controller = 0;
  // Fills nsid from the name; the controller number is discarded, and a SCSI disk keeps nsid 0.
  if (disk.disk.nvme && !ParseNvmeName(disk.disk.name, &controller, &disk.nsid)) {
    kernel_.Close(fd);  // listed as NVMe, so never reached
    FailWithErrno(ENODEV);
    return kInvalidHandle;
  }
  disk.fd = fd;
  // The handle is the descriptor itself, so it is unique among the open entries.
  open_[fd] = disk;
  return fd;
}

bool Backend::Close(Handle handle) {
  const auto it = open_.find(handle);
  if (it == open_.end()) {
    FailWithErrno(EBADF);
    return false;
  }
  kernel_.Close(it->second.fd);
  open_.erase(it);
  return true;
}

bool Backend::Ioctl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, std::uint32_t* bytesReturned) {
  // Cleared before any check so every failure reports zero bytes.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  const auto it = open_.find(handle);
  if (it == open_.end()) {
    FailWithErrno(EBADF);
    return false;
  }
  // Translate answers 0 or an errno; the errno is mapped to the Windows last error here.
  if (const int error =
          Translate(kernel_, roots_, it->second, code, in, inSize, out, outSize, bytesReturned)) {
    FailWithErrno(error);
    return false;
  }
  return true;
}

}  // namespace platform::linux_io
