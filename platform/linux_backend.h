// Linux: the Windows storage requests the device layer builds, carried out
// with the kernel's own interfaces.
//
//   SCSI_PASS_THROUGH_DIRECT           -> SG_IO with the same CDB
//   ATA_PASS_THROUGH(_DIRECT)          -> SG_IO with ATA PASS-THROUGH (16),
//                                         registers back through CK_COND
//   STORAGE_PROTOCOL_COMMAND           -> NVME_IOCTL_ADMIN_CMD / _IO_CMD
//   STORAGE_QUERY_PROPERTY (NVMe data) -> Identify / Get Log Page
//   STORAGE_FIRMWARE_GET_INFO          -> Identify + firmware slot log
//   STORAGE_FIRMWARE_DOWNLOAD          -> Firmware Image Download
//   STORAGE_FIRMWARE_ACTIVATE          -> Firmware Commit
//   SCSI_GET_ADDRESS                   -> sysfs
//
// "\\.\PHYSICALDRIVEn" is the n-th whole disk of ListWholeDisks. The storage
// port devices ("\\.\ScsiN:") of the miniport and RAID-driver interfaces have
// no Linux counterpart: opening one is refused with ERROR_NOT_SUPPORTED, so
// nothing of those requests reaches a drive. A request that cannot be
// translated exactly is refused before anything is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::linux_io {

// The system calls the back end makes, behind one seam so that the
// translation can be checked against a fake kernel.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // open(2): a descriptor, or -errno.
  virtual int Open(const std::string& path, int flags) = 0;
  virtual void Close(int fd) = 0;
  // fstat(2) says block device.
  virtual bool IsBlockDevice(int fd) = 0;
  // ioctl(2): its non-negative value, or -errno.
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
};

Kernel& RealKernel();

// The errno a negative seam answer names. A value no errno has (below
// -4095, INT_MIN among them) is an I/O failure, never negated.
int ErrnoFromKernel(int negative);

// Where sysfs and the device nodes are ("/sys", "/dev"; tests use a tree of
// their own).
struct Roots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// One whole disk: "sda" or "nvme0n1", and the model Windows would list.
struct Disk {
  std::string name;
  std::string model;
  bool nvme = false;
};

// "nvme<controller>n<namespace>", both numbers fitting 32 bits. The hidden
// per-path nodes ("nvme0c0n1") and names whose numbers do not fit are not
// whole disks.
bool ParseNvmeName(const std::string& name, std::uint32_t* controller, std::uint32_t* ns);

// NVMe namespaces (nvme0n1, nvme0n2, ..., nvme0n10, nvme1n1: numbers compared
// as numbers) first, then SCSI/SATA/USB disks (sda, sdb, ..., sdz, sdaa, ...):
// the sorted /sys/block names.
// Partitions, loop, ram, zram, dm, md, optical and virtual disks are left
// out.
std::vector<Disk> ListWholeDisks(const Roots& roots);

// PortNumber, PathId, TargetId, Lun of a disk: the SCSI host, channel,
// target and LUN for sd disks; controller instance, 0, 0, namespace - 1 for
// NVMe namespaces. False when sysfs does not tell or a number exceeds a byte.
bool SysfsScsiAddress(const Roots& roots, const Disk& disk, std::uint8_t address[4]);

// Answers the two drive-list queries of the drive selection (device IDs,
// then models) from sysfs in the lines Windows prints; nullptr for any other
// command line.
std::unique_ptr<LineReader> AnswerDriveQuery(const char* commandLine, const Roots& roots);

// errno -> Windows error code, one table.
std::uint32_t WindowsErrorFor(int errnoValue);

// What is open behind a handle.
struct OpenDisk {
  int fd = -1;
  Disk disk;
  std::uint32_t nsid = 0;  // NVMe namespace
};

// Carries out one Windows request on an open disk. Returns 0, or the errno
// that describes the failure (nothing was sent when the request could not be
// translated).
int Translate(Kernel& kernel, const Roots& roots, const OpenDisk& disk, std::uint32_t code, const void* in,
              std::uint32_t inSize, void* out, std::uint32_t outSize, std::uint32_t* bytesReturned);

class Backend : public DeviceBackend {
 public:
  Backend(Kernel& kernel, Roots roots) : kernel_(kernel), roots_(std::move(roots)) {}
  ~Backend() override;
  Handle Open(const char* path) override;
  bool Close(Handle handle) override;
  bool Ioctl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override;

 private:
  Kernel& kernel_;
  Roots roots_;
  std::map<Handle, OpenDisk> open_;
};

// The production back end (real kernel, /sys, /dev).
Backend& SystemBackend();

}  // namespace platform::linux_io
