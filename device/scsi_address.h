// The storage port behind a drive: its SCSI address and the "\\.\Scsi%d:"
// device through which the miniport drivers take their SRB requests.
#pragma once

#include <cstdint>

#include "device/drive_context.h"
#include "platform/platform.h"

// IOCTL_SCSI_GET_ADDRESS on the drive handle. The address bytes are copied
// out whatever the outcome; the result is whether the IOCTL succeeded.
bool GetScsiAddress(const DriveContext* ctx, ScsiAddress* address);

// "\\.\Scsi%d:" for a port number, formatted into a 260-byte path.
void FormatStoragePortPath(std::uint8_t portNumber, char (&path)[260]);

// The storage port of the drive, opened for one request and closed when the
// object goes away.
class StoragePort {
 public:
  StoragePort() = default;
  explicit StoragePort(std::uint8_t portNumber);
  ~StoragePort();
  StoragePort(const StoragePort&) = delete;
  StoragePort& operator=(const StoragePort&) = delete;

  bool IsOpen() const { return handle_ != platform::kInvalidHandle; }
  platform::Handle Handle() const { return handle_; }

 private:
  platform::Handle handle_ = platform::kInvalidHandle;
};
