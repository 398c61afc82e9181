// What a simulated drive is: its identity, its standard ATA or NVMe model,
// the transports it offers and the vendor state its text sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/drive/codes.h"

namespace sim {

struct ScsiAddress {
  std::uint8_t port = 0;  // "\\.\Scsi<port>:"
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
};

// The standard ATA model.
struct AtaModel {
  bool downloadMicrocodeSupported = true;  // IDENTIFY word 83 bit 0
  bool downloadMicrocodeEnabled = true;    // IDENTIFY word 86 bit 0
  bool segmentedSupported = true;          // IDENTIFY word 119 bit 4
  bool segmentedEnabled = true;            // IDENTIFY word 120 bit 4
  std::uint16_t word234 = 1;               // minimum blocks per mode 03h segment
  std::uint16_t word235 = 128;             // maximum blocks per mode 03h segment (0 / FFFFh: no limit)
  std::uint64_t sectors = 1000215216;      // capacity in 512-byte sectors
};

// The standard NVMe model.
struct NvmeModel {
  std::uint16_t vid = 0x1D79;  // PCI vendor ID (Identify bytes 0-1)
  std::uint16_t ssvid = 0x1D79;
  std::uint16_t oacs = 0x0006;  // bit 2: Firmware Commit / Image Download supported
  // FRMW (Identify byte 260). Unset: built from the three fields below
  // (bit 0 slot 1 read-only, bits 3:1 slot count, bit 4 activation
  // without reset). The behaviour always follows the three fields.
  std::optional<std::uint8_t> frmw;
  int slotCount = 2;  // 1..7
  bool slot1ReadOnly = false;
  bool activationWithoutReset = true;
  // Revisions held in slots 1..n before any update (index 0 = slot 1). The
  // active slot always holds the drive's firmware revision and running image.
  std::vector<std::string> slotRevisions;
  int activeSlot = 1;
  bool upgradeSupport = true;               // storage GET_INFO SupportUpgrade, "IntelFw " UpgradeSupport
  std::uint32_t imagePayloadAlignment = 4;  // storage firmware download granularity (bytes)
  std::uint32_t imagePayloadMaxSize = 0x20000;
  std::uint32_t namespaceCount = 1;
  std::uint64_t namespaceBlocks = 500118192;  // 512-byte blocks
  // How an NVMe error status reaches the host on each envelope:
  //  storage protocol command: false = IOCTL succeeds, ReturnStatus 2 (error),
  //    ErrorCode = status; true = the IOCTL fails with ERROR_IO_DEVICE.
  bool storageErrorFailsIoctl = false;
  //  "NvmeMini": true = the IOCTL fails with ERROR_IO_DEVICE; false = it
  //    succeeds with the status in the completion entry.
  bool miniportErrorFailsIoctl = true;
  //  "IntelNvm": as above, default: success with the status in the completion.
  bool irstErrorFailsIoctl = false;
  // The storage protocol command carries only vendor-defined admin opcodes
  // (C0h-FFh) and NVM commands, as the inbox driver does; standard admin
  // commands go through the property query and firmware requests. Set to
  // let it carry every opcode.
  bool storageAllowsStandardAdmin = false;
};

// Vendor state a drive's text sets (ParseDriveConfig); unset fields keep
// the family's own defaults. The drive's personality applies them when the
// drive gets it (Personality::ApplyKeys); a family without the state named
// ignores the key.
struct VendorKeys {
  // chips=N: the chip total the flash ID table shows (used slots).
  std::optional<int> chips;
  // flashid=HEX: the flash ID table's first bytes, the rest zero (after chips).
  std::optional<std::vector<std::uint8_t>> flashIdTable;
  // fwinfo=OFFSET:HEX (repeatable): bytes of the firmware-information block
  // in the clear, written over the family's.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> firmwareInfo;
  // enciphered=0|1: the block's protected regions go out TEA-enciphered.
  std::optional<bool> encipheredRegions;
  // updstatus=N: the update status the drive reports (0 success).
  std::optional<std::uint32_t> updateStatus;
  // version=TEXT: the running firmware's version (DL1079 "V1.27.00",
  // DM1120 "V2.1.0.0", TK1202 "ZS01").
  std::optional<std::string> version;
  // authrefuse: the drive takes a correct authorization response and still
  // refuses vendor mode.
  bool refuseAuthorization = false;
};

struct DriveConfig {
  std::string model = "SIMULATED SSD";
  std::string serial = "SIM0000000000001";
  std::string firmwareRevision = "SIM10001";  // 8 characters (shorter: blank-padded)
  Bus bus = Bus::kNvme;
  // Controller family whose personality the drive carries ("TK1202", ...);
  // empty: a plain drive with the standard model only. AddDrive creates the
  // registered personality of this family (see RegisterPersonality).
  std::string family;
  int number = 1;         // opened as "\\.\PHYSICALDRIVE<number>"
  char volumeLetter = 0;  // also opened as "\\.\X:" when non-zero
  // Transports offered. Empty: {kStorage} for NVMe, {kSat, kAta} for ATA.
  std::set<Transport> transports;
  // Address returned by IOCTL_SCSI_GET_ADDRESS. Unset: port = number,
  // path, target, lun 0. "\\.\Scsi<port>:" exists only while some drive on
  // that port offers kMiniport or kIrst.
  std::optional<ScsiAddress> address;
  AtaModel ata;
  NvmeModel nvme;
  std::vector<std::uint8_t> runningImage;  // the firmware the drive starts with
  // Revision the drive reports after activating an image through a
  // standard path, unless the personality names one. Empty: unchanged.
  std::string revisionAfterUpdate;
  // Largest data transfer of one pass-through request (the adapter's limit).
  std::uint32_t maxTransferBytes = 0x20000;
  // Required alignment of direct data buffers minus one (the adapter's
  // alignment mask); 0 accepts any address.
  std::uint32_t alignmentMask = 0;
  VendorKeys vendor;

  std::set<Transport> EffectiveTransports() const;
  ScsiAddress EffectiveAddress() const;
};

// Parses "model=QRN4T256B,family=TK1202,bus=nvme,transports=storage+irst,number=1"
// (keys: model serial fw family bus transports number volume port path
// target lun image(file) revafter oacs frmw slots slot1ro awr upgrade
// dlmc segmented word235 maxxfer, and the VendorKeys: chips flashid
// fwinfo enciphered updstatus version authrefuse). Returns false with a
// message on error.
bool ParseDriveConfig(std::string_view text, DriveConfig* config, std::string* error);

// The drives zentrafw-sim simulates without --drive: PHYSICALDRIVE0, a
// non-matching "SIMSYS SSD 512GB" system drive (ATA, sat+ata, volume C:),
// and PHYSICALDRIVE1, a "QRN4T256B" of family TK1202 on the storage
// interface (NVMe), the target of the embedded demo package.
std::vector<DriveConfig> DefaultDrives();

}  // namespace sim
