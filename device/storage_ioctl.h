// IF_NVME_STORAGE: the storage stack's own NVMe requests on the drive
// handle. The storage protocol command (IOCTL_STORAGE_PROTOCOL_COMMAND) in
// its two forms, the property query for Identify and log pages
// (IOCTL_STORAGE_QUERY_PROPERTY) and the storage firmware requests
// (IOCTL_STORAGE_FIRMWARE_GET_INFO / _DOWNLOAD / _ACTIVATE).
// See drive_context.h for the result convention.
#pragma once

#include <cstdint>

#include "device/nvme_admin.h"

// Fixed envelope: 10 s timeout, up to 3 calls 1,000 ms apart while the IOCTL
// fails or ReturnStatus reports a drive error. Reads shorter than 4,096
// bytes transfer 4,096 and copy the data length.
bool SendStorageCommand(const DriveContext* ctx, const NvmeExchange& x);
// Up to `attempts` calls (0 counts as 1) with the caller's timeout; success
// needs the IOCTL to succeed and ReturnStatus 1. The transfer is raised to a
// multiple of 4,096 bytes; a non-zero queue selector sends an NVM command.
bool SendStorageCommandChecked(const DriveContext* ctx, const NvmeExchange& x, std::uint32_t timeoutSeconds,
                               std::uint32_t attempts);

// IOCTL_STORAGE_QUERY_PROPERTY for NVMe protocol data (dataType 1
// Identify, 2 log page). Copies at most `length` bytes of the answer.
bool StorageNvmeQuery(const DriveContext* ctx, std::uint32_t dataType, std::uint32_t requestValue,
                      std::uint32_t requestSubValue, void* buffer, std::uint32_t length);
// Identify (4,096 bytes, the CNS cut to 2 bits) and a log page of `length`
// bytes (at least 4; the stack reads whole 4 KiB pages) through the query.
bool StorageIdentify(const DriveContext* ctx, std::uint32_t cns, void* buffer);
bool StorageLogPage(const DriveContext* ctx, std::uint8_t logId, void* buffer, std::uint32_t length);

// IOCTL_STORAGE_FIRMWARE_GET_INFO (controller request, 248-byte answer).
bool StorageFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info);
// IOCTL_STORAGE_FIRMWARE_DOWNLOAD of one segment (Flags 1) into `slot`.
bool StorageFwDownloadChunk(const DriveContext* ctx, std::uint8_t slot, std::uint64_t imageOffset,
                            const void* chunk, std::uint32_t chunkLength);
// IOCTL_STORAGE_FIRMWARE_ACTIVATE of the image just downloaded, for a
// Firmware Commit CDW10 value: the slot of the value (bits 2:0), Flags 1
// (controller) whatever the action: the driver activates at once or at the
// next reset as the controller can. The 16 returned bytes go to `output`.
bool StorageFwActivate(const DriveContext* ctx, std::uint32_t cdw10, std::uint8_t* output);
