// NVMe admin commands over the four Windows paths to an NVMe drive, and the
// firmware request formats of the storage firmware interface and of the
// Intel RST "IntelFw " interface.
//
// The executors share one argument list: context, 64-byte command (or the
// 512-byte bridge block), its length, data buffer, data length in bytes,
// direction (0 none, 1 to the drive, 2 from the drive), queue selector
// (0 admin, non-zero NVM command set), timeout in seconds, attempts (0 counts
// as 1) and an optional 16-byte completion output. They return non-zero on
// success and 0 on failure, print nothing, and leave the OS error for the
// caller's message.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/drive_context.h"

using NvmeCommand = std::array<std::uint8_t, 64>;

inline constexpr int kNvmeNoData = 0;
inline constexpr int kNvmeToDrive = 1;
inline constexpr int kNvmeFromDrive = 2;

// NVMe admin opcodes the device layer issues itself.
inline constexpr std::uint8_t kNvmeOpGetLogPage = 0x02;
inline constexpr std::uint8_t kNvmeOpIdentify = 0x06;
inline constexpr std::uint8_t kNvmeOpFirmwareCommit = 0x10;
inline constexpr std::uint8_t kNvmeOpFirmwareDownload = 0x11;

// A 64-byte submission entry: opcode in CDW0 byte 0, the given dwords
// little-endian, everything else 0.
NvmeCommand MakeNvmeCommand(std::uint8_t opcode, std::uint32_t nsid, std::uint32_t cdw10,
                            std::uint32_t cdw11 = 0, std::uint32_t cdw12 = 0, std::uint32_t cdw13 = 0,
                            std::uint32_t cdw14 = 0, std::uint32_t cdw15 = 0);

// ---------------------------------------------------------------------------
// IF_NVME_STORAGE: storage protocol command and property query (drive handle)
// ---------------------------------------------------------------------------

// Fixed envelope: 10 s timeout, up to 3 calls 1,000 ms apart while the IOCTL
// fails or ReturnStatus reports a drive error. timeoutSeconds, attempts
// and completion are accepted for the common argument list and not used.
// Reads shorter than 4,096 bytes transfer 4,096 and copy dataLength.
int StorageProtocolCommand(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                           void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                           std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);

// Up to `attempts` calls with the caller's timeout; success needs the IOCTL
// to succeed and ReturnStatus 1. The transfer is raised to a multiple of
// 4,096 bytes; a non-zero queue selector sends an NVM command.
int StorageProtocolCommandChecked(const DriveContext* ctx, const std::uint8_t* command,
                                  std::uint32_t commandLength, void* buffer, std::uint32_t dataLength,
                                  int direction, std::uint32_t queue, std::uint32_t timeoutSeconds,
                                  std::uint32_t attempts, std::uint8_t* completion);

// IOCTL_STORAGE_QUERY_PROPERTY for NVMe protocol data (dataType 1
// Identify, 2 log page). Copies at most `length` bytes of the answer.
int StorageNvmeQuery(const DriveContext* ctx, std::uint32_t dataType, std::uint32_t requestValue,
                     std::uint32_t requestSubValue, void* buffer, std::uint32_t length);

// ---------------------------------------------------------------------------
// IF_NVME_MINIPORT: "NvmeMini" SRB on the storage port
// ---------------------------------------------------------------------------

// Success needs the IOCTL to succeed and the SRB ReturnCode to be 0.
int NvmeMiniPassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                        void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                        std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);

// ---------------------------------------------------------------------------
// IF_NVME_BRIDGE: 512-byte "NVME" block tunnelled in SCSI A1h CDBs
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kBridgeBlockSize = 512;

// `block` is a complete 512-byte command block. One try: command phase,
// data (or no-data) phase, completion phase; success when the completion
// block carries "NVME" and a zero status. attempts is not used.
int BridgeNvmePassThrough(const DriveContext* ctx, const std::uint8_t* block, std::uint32_t blockLength,
                          void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                          std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);
// Builds the block from a 64-byte command (CDW0, NSID, CDW10-CDW15 only).
int BridgeNvmeRawCommand(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                         void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                         std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);

// ---------------------------------------------------------------------------
// IF_NVME_IRST: "IntelNvm" SRB on the storage port
// ---------------------------------------------------------------------------

// Stops at the first attempt whose IOCTL succeeds; the SRB ReturnCode is not
// examined, a non-zero status in the completion entry fails the call.
int IsrtNvmePassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                        void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                        std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);

// ---------------------------------------------------------------------------
// Standard commands on every transport
// ---------------------------------------------------------------------------

// Kinds 0, 1: ATA IDENTIFY DEVICE (512 bytes) through the vendor channel;
// kinds 2-5: NVMe Identify with the given CNS (4,096 bytes). Other kinds: 0.
int IdentifyDevice(const DriveContext* ctx, void* buffer, std::uint32_t cns, std::uint32_t spare);

// NVMe Get Log Page of `length` bytes (at least 4) on kinds 2-5; the
// further values go to CDW11-CDW13 (0 from every caller). Other kinds: 0.
int NvmeGetLogPage(const DriveContext* ctx, void* buffer, std::uint32_t length, std::uint8_t logId,
                   std::uint32_t cdw11, std::uint32_t cdw12, std::uint32_t cdw13, std::uint8_t* completion);

// Exchanges the two bytes of every 16-bit word (ATA IDENTIFY texts); an odd
// trailing byte stays. Returns the number of bytes covered.
std::uint32_t SwapBytePairs(void* buffer, std::uint32_t length);

// The raw command through the executor of the context's kind (2-5). Every
// other kind is not an NVMe path and returns 1 without I/O.
int NvmePassThrough(const DriveContext* ctx, const std::uint8_t* command, std::uint32_t commandLength,
                    void* buffer, std::uint32_t dataLength, int direction, std::uint32_t queue,
                    std::uint32_t timeoutSeconds, std::uint32_t attempts, std::uint8_t* completion);

// ---------------------------------------------------------------------------
// Firmware requests
// ---------------------------------------------------------------------------

// Slot table of a firmware-information answer (storage firmware interface or
// "IntelFw "). readOnly is the raw flag: bit 0 of the storage entry's byte
// +9, the whole byte +1 of the Intel RST entry.
struct FirmwareSlotEntry {
  std::uint8_t slotNumber = 0;
  std::uint8_t readOnly = 0;
};
struct FirmwareSlotInfo {
  std::uint8_t upgradeSupport = 0;  // storage: bit 0 of byte 8; Intel RST: byte 8
  std::uint8_t slotCount = 0;       // byte 9 as reported
  std::uint8_t entryCount = 0;      // entries parsed: slotCount, bounded by the answer
  std::array<FirmwareSlotEntry, 16> slots{};
};

// IOCTL_STORAGE_FIRMWARE_GET_INFO (controller request, 248-byte answer).
int StorageFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info);
// IOCTL_STORAGE_FIRMWARE_DOWNLOAD of one segment (Flags 1) into `slot`.
int StorageFwDownloadChunk(const DriveContext* ctx, std::uint8_t slot, std::uint64_t imageOffset,
                           const void* chunk, std::uint32_t chunkLength);
// IOCTL_STORAGE_FIRMWARE_ACTIVATE for a Firmware Commit CDW10 value: Slot =
// bits 2:0; Flags 1 when bits 4:3 are 01b, else controller plus
// switch-to-existing-firmware. The 16 returned bytes go to `output`.
int StorageFwActivate(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t spare,
                      std::uint8_t* output);

// NVMe Firmware Commit (10h, no data) with the CDW10 value.
int NvmeMiniFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t spare,
                     std::uint8_t* completion);
int BridgeNvmeFwCommit(const DriveContext* ctx, std::uint32_t cdw10, std::uint32_t spare,
                       std::uint8_t* completion);

// "IntelFw " get information (4,096-byte answer). The SRB ReturnCode goes to
// *returnCode when given; success needs the IOCTL to succeed and code 0.
int IsrtFwGetInfo(const DriveContext* ctx, FirmwareSlotInfo* info, std::uint32_t* returnCode);
// "IntelFw " download of one chunk to slot FFh; success needs the IOCTL to
// succeed and ReturnCode 0.
int IsrtFwDownloadChunk(const DriveContext* ctx, const void* chunk, std::uint32_t chunkLength,
                        std::uint32_t imageOffset, std::uint32_t imageLength);
// "IntelFw " activate of `slot`. The outcome text goes to `message` (cut to
// fit, NUL-terminated) when it is not empty; a failed IOCTL leaves no text.
// 1 for ReturnCode 0 and 20h (reboot needed), 0 otherwise.
int NVMeFwActive_ISRT(const DriveContext* ctx, std::uint32_t spare, std::uint8_t slot, std::uint32_t spare2,
                      std::span<char> message);
