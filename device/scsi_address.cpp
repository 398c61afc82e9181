/*
 * Finds and opens the storage port behind a drive. GetScsiAddress reads the drive's SCSI address
 * from its handle, FormatStoragePortPath turns the port number into a device path, and StoragePort
 * opens that path when constructed and closes it when destroyed.
 */
#include "device/scsi_address.h"

#include <cstdio>
#include <cstring>

#include "platform/windows_layouts.h"

bool GetScsiAddress(const DriveContext* ctx, ScsiAddress* address) {
  if (!DriveUsable(ctx)) return false;
  // SCSI_ADDRESS: Length (32-bit), PortNumber, PathId, TargetId, Lun.
  std::uint8_t raw[8] = {};
  std::uint32_t returned = 0;
  const bool ok = platform::DeviceIoControl(ctx->deviceHandle, winio::kIoctlScsiGetAddress, nullptr, 0, raw,
                                            sizeof(raw), &returned);
  // raw starts zero-filled, so a failed IOCTL hands back port, path, target and LUN 0.
  if (address != nullptr) {
    address->portNumber = raw[4];
    address->pathId = raw[5];
    address->targetId = raw[6];
    address->lun = raw[7];
  }
  return ok;
}

void FormatStoragePortPath(std::uint8_t portNumber, char (&path)[260]) {
  std::snprintf(path, sizeof(path), "\\\\.\\Scsi%d:", static_cast<int>(portNumber));
}

StoragePort::StoragePort(std::uint8_t portNumber) {
  char path[260];
  FormatStoragePortPath(portNumber, path);
  handle_ = platform::OpenDevice(path);
}

StoragePort::~StoragePort() {
  if (IsOpen()) platform::CloseDevice(handle_);
}
