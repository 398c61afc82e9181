// Simulated drives: the drive every test and the demo talk to.
//
// The simulator is written from the drive's side. It receives the raw bytes
// the host hands to DeviceIoControl and decodes them at the offsets the
// Windows and driver interfaces define (and per the public ATA/ACS, SAT and
// NVMe standards). It never uses the host's own request builders or
// structure declarations, so an encoding mistake in the host shows up as a
// failed command here instead of cancelling out.
//
// Pieces:
//   Simulator    the device back end (open/close/ioctl) and the clock
//                (virtual by default) the program is run against; it owns
//                the drives, the handles, the faults and the wire trace.
//   Drive        one simulated SSD: identity, the standard ATA or NVMe
//                model (identify, logs, firmware download and activation),
//                the transports it is reachable by, and its command log.
//   Personality  the hook through which a controller family's vendor
//                protocol plugs into a drive (sim/families/).
//   Fault        failures injected on demand.
//   SimCommandRunner  answers the two disk queries from the simulated drives,
//                runs "pause" like the real interpreter and never restarts.
//
// Typical test:
//   sim::Simulator s;
//   sim::DriveConfig c;  c.model = "QRN4T256B"; c.bus = sim::Bus::kNvme;
//   c.number = 1; c.transports = {sim::Transport::kStorage};
//   sim::Drive& d = s.AddDrive(c);
//   sim::Simulator::Guard g(s);       // installs device back end, clock, runner
//   ... run host code ...
//   EXPECT_EQ(d.RunningImage(), expected);
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sim {

// ---------------------------------------------------------------------------
// Transports, codes, constants
// ---------------------------------------------------------------------------

// The ways a host reaches a drive.
enum class Transport {
  kSat,       // SCSI ATA PASS-THROUGH (16) 85h / (12) A1h via IOCTL_SCSI_PASS_THROUGH(_DIRECT)
  kAta,       // IOCTL_ATA_PASS_THROUGH_DIRECT and IOCTL_ATA_PASS_THROUGH
  kStorage,   // IOCTL_STORAGE_PROTOCOL_COMMAND, IOCTL_STORAGE_QUERY_PROPERTY (protocol data),
              // IOCTL_STORAGE_FIRMWARE_GET_INFO / _DOWNLOAD / _ACTIVATE
  kMiniport,  // "NvmeMini" SRB by IOCTL_SCSI_MINIPORT on "\\.\Scsi<port>:"
  kBridge,    // USB bridge: 512-byte "NVME" block tunnelled in SCSI A1h CDBs
  kIrst,      // "IntelNvm" and "IntelFw " SRBs by IOCTL_SCSI_MINIPORT on "\\.\Scsi<port>:"
};
const char* TransportName(Transport t);  // "sat", "ata", "storage", "miniport", "bridge", "irst"
std::optional<Transport> ParseTransport(std::string_view name);

// I/O control codes the drives answer.
inline constexpr std::uint32_t kIoctlScsiGetAddress = 0x00041018;
inline constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008;
inline constexpr std::uint32_t kIoctlScsiPassThrough = 0x0004D004;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
inline constexpr std::uint32_t kIoctlAtaPassThrough = 0x0004D02C;
inline constexpr std::uint32_t kIoctlAtaPassThroughDirect = 0x0004D030;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr std::uint32_t kIoctlStorageProtocolCommand = 0x002DD3C0;
inline constexpr std::uint32_t kIoctlStorageFirmwareGetInfo = 0x002D1C00;
inline constexpr std::uint32_t kIoctlStorageFirmwareDownload = 0x002DDC04;
inline constexpr std::uint32_t kIoctlStorageFirmwareActivate = 0x002DDC08;

// Windows error codes beyond those of platform.h that the drives return.
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorNoAccess = 998;  // a bad buffer pointer
inline constexpr std::uint32_t kErrorRevisionMismatch = 1306;

// SRB ReturnCode values of the "IntelFw " firmware requests (the firmware
// status codes of the miniport firmware interface).
inline constexpr std::uint32_t kFwStatusSuccess = 0x00;
inline constexpr std::uint32_t kFwStatusError = 0x01;
inline constexpr std::uint32_t kFwStatusIllegalRequest = 0x02;
inline constexpr std::uint32_t kFwStatusInvalidParameter = 0x03;
inline constexpr std::uint32_t kFwStatusInputBufferTooBig = 0x04;
inline constexpr std::uint32_t kFwStatusOutputBufferTooSmall = 0x05;
inline constexpr std::uint32_t kFwStatusInvalidSlot = 0x06;
inline constexpr std::uint32_t kFwStatusInvalidImage = 0x07;
inline constexpr std::uint32_t kFwStatusControllerError = 0x10;
inline constexpr std::uint32_t kFwStatusPowerCycleRequired = 0x20;
inline constexpr std::uint32_t kFwStatusDeviceError = 0x40;

// SRB ReturnCode values of the "NvmeMini" pass-through.
inline constexpr std::uint32_t kMiniSuccess = 0;
inline constexpr std::uint32_t kMiniInternalError = 1;
inline constexpr std::uint32_t kMiniInvalidIoctlCode = 2;
inline constexpr std::uint32_t kMiniInsufficientInBuffer = 4;
inline constexpr std::uint32_t kMiniInsufficientOutBuffer = 5;
inline constexpr std::uint32_t kMiniInvalidDirection = 12;
inline constexpr std::uint32_t kMiniInvalidMetaBufferLength = 13;

// SRB ReturnCode values of the "IntelNvm" pass-through as this simulator
// gives them (the driver's own values are not published): 0 delivered (the
// NVMe status is in the completion entry), else a malformed request.
inline constexpr std::uint32_t kRstNvmSuccess = 0;
inline constexpr std::uint32_t kRstNvmIllegalRequest = 2;
inline constexpr std::uint32_t kRstNvmInvalidParameter = 3;
inline constexpr std::uint32_t kRstNvmBufferTooSmall = 5;

// NVMe status as (status code type << 8) | status code; 0 is success.
inline constexpr std::uint16_t kNvmeSuccess = 0x0000;
inline constexpr std::uint16_t kNvmeInvalidOpcode = 0x0001;
inline constexpr std::uint16_t kNvmeInvalidField = 0x0002;
inline constexpr std::uint16_t kNvmeDataTransferError = 0x0004;
inline constexpr std::uint16_t kNvmeInternalError = 0x0006;
inline constexpr std::uint16_t kNvmeInvalidNamespace = 0x000B;
inline constexpr std::uint16_t kNvmeInvalidFirmwareSlot = 0x0106;
inline constexpr std::uint16_t kNvmeInvalidFirmwareImage = 0x0107;
inline constexpr std::uint16_t kNvmeInvalidLogPage = 0x0109;
inline constexpr std::uint16_t kNvmeFwNeedsConventionalReset = 0x010B;
inline constexpr std::uint16_t kNvmeOverlappingRange = 0x0114;

// ATA status / error register values.
inline constexpr std::uint8_t kAtaStatusOk = 0x50;     // DRDY | DSC
inline constexpr std::uint8_t kAtaStatusError = 0x51;  // DRDY | DSC | ERR
inline constexpr std::uint8_t kAtaErrorAbort = 0x04;   // ABRT

enum class Bus { kAta, kNvme };

// Data direction as the drive sees it.
enum class Direction { kNone, kToDevice, kFromDevice };

// ---------------------------------------------------------------------------
// Configuration of a drive
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Commands as decoded by the drive
// ---------------------------------------------------------------------------

enum class CommandKind {
  kAtaTaskfile,        // an ATA command (native ATA pass-through or SAT)
  kNvmeAdmin,          // an NVMe admin command (any NVMe envelope)
  kNvmeNvm,            // an NVMe NVM command set command
  kStorageFwGetInfo,   // IOCTL_STORAGE_FIRMWARE_GET_INFO
  kStorageFwDownload,  // IOCTL_STORAGE_FIRMWARE_DOWNLOAD (carried as NVMe 11h)
  kStorageFwActivate,  // IOCTL_STORAGE_FIRMWARE_ACTIVATE (carried as NVMe 10h)
  kRstFwGetInfo,       // "IntelFw " get information
  kRstFwDownload,      // "IntelFw " download (carried as NVMe 11h)
  kRstFwActivate,      // "IntelFw " activate (carried as NVMe 10h)
  kPropertyQuery,      // IOCTL_STORAGE_QUERY_PROPERTY (protocol data queries carry NVMe 06h / 02h)
  kScsiAddress,        // IOCTL_SCSI_GET_ADDRESS
  kScsiCdb,            // any other SCSI CDB (INQUIRY, bridge command / completion phases, unknown)
  kOther,              // anything else (unknown IOCTL, malformed envelope)
  kOpen,               // only for fault matching: opening a device path
};
const char* CommandKindName(CommandKind k);
std::optional<CommandKind> ParseCommandKind(std::string_view name);

// ATA registers as the drive sees them. For a 48-bit command the previous
// taskfile supplies the high bytes: features 15:8, count 15:8, LBA 47:24.
struct AtaRegisters {
  std::uint16_t features = 0;
  std::uint16_t count = 0;
  std::uint64_t lba = 0;  // 48 bits
  std::uint8_t device = 0;
  std::uint8_t command = 0;
  bool is48 = false;

  std::uint8_t LbaLow() const { return static_cast<std::uint8_t>(lba); }
  std::uint8_t LbaMid() const { return static_cast<std::uint8_t>(lba >> 8); }
  std::uint8_t LbaHigh() const { return static_cast<std::uint8_t>(lba >> 16); }
  // The vendor channel's sub-code (LBA 47:32 of a 48-bit command).
  std::uint16_t SubCode() const { return static_cast<std::uint16_t>(lba >> 32); }
};

// Fields of a SCSI ATA PASS-THROUGH CDB.
struct SatFields {
  std::uint8_t opcode = 0;  // 85h or A1h
  std::uint8_t protocol = 0;
  std::uint8_t multipleCount = 0;
  bool extend = false;
  bool ckCond = false;
  bool tType = false;
  bool tDir = false;  // 1: from the device
  bool bytBlok = false;
  std::uint8_t tLength = 0;
};

// Fields of a firmware request (storage or "IntelFw ").
struct FirmwareRequest {
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint32_t function = 0;  // "IntelFw ": 1 get info, 2 download, 3 activate
  std::uint8_t slot = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;     // BufferSize of a download
  std::uint32_t imageSize = 0;  // "IntelFw " download: whole image
};

// SRB_IO_CONTROL header of a miniport request.
struct SrbHeader {
  std::uint32_t headerLength = 0;
  std::string signature;  // 8 characters as sent
  std::uint32_t timeout = 0;
  std::uint32_t controlCode = 0;
  std::uint32_t length = 0;
  std::uint32_t returnCode = 0;  // as given back by the driver
};

struct DecodedCommand {
  std::uint64_t seq = 0;  // trace sequence number of the IOCTL
  std::optional<Transport> transport;
  std::uint32_t ioctl = 0;
  CommandKind kind = CommandKind::kOther;
  int driveNumber = -1;  // -1: no drive (unknown port target, ...)
  std::string path;      // kOpen only

  // ATA (kAtaTaskfile)
  AtaRegisters ata;     // as decoded
  AtaRegisters ataOut;  // registers returned by the drive
  std::uint8_t ataStatus = 0;
  std::uint8_t ataError = 0;
  std::uint16_t ataFlags = 0;  // native ATA pass-through AtaFlags
  bool hasSat = false;
  SatFields sat;

  // NVMe (kNvmeAdmin, kNvmeNvm, and the firmware / property requests that
  // the drive carries out as NVMe commands)
  bool hasNvme = false;
  std::array<std::uint8_t, 64> nvme{};
  std::uint16_t nvmeStatus = 0;
  std::uint32_t nvmeDw0 = 0;

  // SCSI (SAT, bridge, other CDBs)
  std::vector<std::uint8_t> cdb;
  std::uint8_t scsiStatus = 0;  // 0 good, 2 check condition
  std::uint8_t senseKey = 0, asc = 0, ascq = 0;
  int bridgePhase = -1;  // USB bridge phase code (0, 1, 2, 3, 15)

  Direction direction = Direction::kNone;
  std::vector<std::uint8_t> dataToDevice;
  std::uint32_t bytesRequested = 0;  // data the host asked from the drive
  std::uint32_t bytesReturned = 0;   // data the drive gave back

  bool hasFirmware = false;
  FirmwareRequest firmware;
  bool hasSrb = false;
  SrbHeader srb;
  std::uint32_t storageReturnStatus = 0;  // storage protocol command ReturnStatus

  // property query
  std::uint32_t propertyId = 0, queryType = 0, protocolType = 0, dataType = 0;
  std::uint32_t requestValue = 0, requestSubValue = 0;

  std::vector<std::uint8_t> rawInput;  // the input buffer as received
  bool ioctlOk = false;                // DeviceIoControl's result
  std::uint32_t winError = 0;          // last error when it failed
  bool success = false;                // the drive completed it without error
  bool faulted = false;                // an injected fault decided the outcome
  std::string note;                    // why the drive or driver refused it

  std::uint8_t NvmeOpcode() const { return nvme[0]; }
  std::uint32_t Nsid() const { return Cdw(1); }
  std::uint32_t Cdw(int index) const;  // command dword 0..15
};

// ---------------------------------------------------------------------------
// Vendor hook
// ---------------------------------------------------------------------------

class Drive;

// An ATA-form command handed to a personality.
struct AtaCommand {
  Transport transport = Transport::kAta;
  AtaRegisters regs;
  Direction direction = Direction::kNone;
  // kToDevice: the bytes sent. kFromDevice: a zeroed buffer of the length
  // the host asked for, to be filled. kNone: empty.
  std::span<std::uint8_t> data;
  // Bytes actually transferred from the drive; defaults to data.size().
  std::optional<std::uint32_t> transferred;
};

struct AtaResult {
  bool handled = false;
  std::uint8_t status = kAtaStatusOk;
  std::uint8_t error = 0;
  std::optional<AtaRegisters> outRegs;  // registers to return (default: the input ones)

  static AtaResult NotHandled() { return {}; }
  static AtaResult Ok() { return {true, kAtaStatusOk, 0, std::nullopt}; }
  static AtaResult Abort(std::uint8_t error = kAtaErrorAbort) {
    return {true, kAtaStatusError, error, std::nullopt};
  }
};

// An NVMe command handed to a personality.
struct NvmeCommand {
  Transport transport = Transport::kStorage;
  bool admin = true;
  std::array<std::uint8_t, 64> raw{};
  Direction direction = Direction::kNone;
  std::span<std::uint8_t> data;  // as for AtaCommand

  std::uint8_t Opcode() const { return raw[0]; }
  std::uint32_t Nsid() const { return Cdw(1); }
  std::uint32_t Cdw(int index) const {
    const std::uint8_t* p = raw.data() + index * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
};

struct NvmeResult {
  bool handled = false;
  std::uint16_t status = kNvmeSuccess;
  std::uint32_t dw0 = 0;
  std::uint32_t dw1 = 0;

  static NvmeResult NotHandled() { return {}; }
  static NvmeResult Ok(std::uint32_t dw0 = 0) { return {true, kNvmeSuccess, dw0, 0}; }
  static NvmeResult Error(std::uint16_t status) { return {true, status, 0, 0}; }
};

// A controller family's vendor protocol. Contract:
//  * Intercept* is called first for every command reaching the drive's
//    model; return NotHandled() to let the standard model run. Use it to
//    take over a standard command (rarely needed).
//  * Handle* is called for every command the standard model does not
//    handle: vendor ATA commands (FCh, FDh, FAh, FBh, 8Ah, 8Fh, SET
//    FEATURES subcommands the model does not know, ...), vendor-defined NVMe
//    admin opcodes (C0h-FFh), Get Log Page of a log the model does not
//    have (C1h, ...), Identify CNS values it does not answer, NVM commands.
//    Return NotHandled() to let the drive reject it (ATA: ABRT; NVMe:
//    Invalid Command Opcode / Invalid Log Page / Invalid Field).
//  * The data span is exactly the transfer the host set up: check its size
//    against the command's own length fields and reject mismatches like a
//    real controller would.
//  * Faults are applied before the personality sees a command: a command
//    failed by a fault never reaches it.
//  * The drive's clock is virtual: Drive::NowMs() for time-dependent state.
//  * All calls happen on the thread that issues the IOCTL, under the
//    simulator's lock: do not call back into Simulator::Ioctl.
class Personality {
 public:
  virtual ~Personality() = default;
  virtual std::string Family() const = 0;
  // Called once by Drive::SetPersonality (set identity defaults here).
  virtual void Attach(Drive& /*drive*/) {}

  virtual AtaResult InterceptAta(Drive& /*drive*/, AtaCommand& /*cmd*/) { return AtaResult::NotHandled(); }
  virtual AtaResult HandleAta(Drive& /*drive*/, AtaCommand& /*cmd*/) { return AtaResult::NotHandled(); }
  virtual NvmeResult InterceptNvme(Drive& /*drive*/, NvmeCommand& /*cmd*/) {
    return NvmeResult::NotHandled();
  }
  virtual NvmeResult HandleNvme(Drive& /*drive*/, NvmeCommand& /*cmd*/) { return NvmeResult::NotHandled(); }

  // Last word on identify data after the model built it (ATA: 512 bytes,
  // the integrity word is recomputed afterwards; NVMe Identify Controller:
  // 4096 bytes).
  virtual void PatchAtaIdentify(Drive& /*drive*/, std::span<std::uint8_t> /*data*/) {}
  virtual void PatchNvmeIdentify(Drive& /*drive*/, std::span<std::uint8_t> /*data*/) {}
  // A standard activation is about to make this image the running one:
  // false refuses it (ATA ABRT, NVMe Invalid Firmware Image).
  virtual bool AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> /*image*/) { return true; }
  // Revision a standard activation of this image reports.
  virtual std::optional<std::string> RevisionOfImage(Drive& /*drive*/,
                                                     std::span<const std::uint8_t> /*image*/) {
    return std::nullopt;
  }
  // After an image became the running one (standard or vendor path).
  virtual void OnImageActivated(Drive& /*drive*/, std::span<const std::uint8_t> /*image*/) {}
  // Drive::PowerCycle: vendor state that does not survive a reset.
  virtual void OnPowerCycle(Drive& /*drive*/) {}
  // Called once by Simulator::AddDrive after Attach: the vendor state the
  // drive's configuration names.
  virtual void ApplyKeys(Drive& /*drive*/, const VendorKeys& /*keys*/) {}
  // An image the vendor protocol took that starts running at the next power
  // cycle (null: none).
  virtual const std::vector<std::uint8_t>* ImageForNextReset() const { return nullptr; }
};

using PersonalityFactory = std::function<std::unique_ptr<Personality>(const DriveConfig&)>;
// Registers a family's factory (family names compare on their first six
// characters, case-sensitive). Usually from a static object in a file
// under sim/families/:
//   static const bool kRegistered = sim::RegisterPersonality("TK1202", [](const sim::DriveConfig&) {...});
bool RegisterPersonality(const std::string& family, PersonalityFactory factory);
std::unique_ptr<Personality> CreatePersonality(const DriveConfig& config);  // nullptr if none
std::vector<std::string> RegisteredFamilies();

// ---------------------------------------------------------------------------
// A drive
// ---------------------------------------------------------------------------

class Simulator;
class SimCommandRunner;

struct NvmeSlot {
  std::string revision;  // empty: the slot holds no image
  std::vector<std::uint8_t> image;
};

class Drive {
 public:
  Drive(Simulator& sim, DriveConfig config);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  const DriveConfig& Config() const { return config_; }
  DriveConfig& MutableConfig() { return config_; }  // takes effect on the next command
  Simulator& Sim() { return sim_; }
  int Number() const { return config_.number; }
  bool IsNvme() const { return config_.bus == Bus::kNvme; }
  bool Offers(Transport t) const;

  // Identity.
  std::string FirmwareRevision() const { return revision_; }
  void SetFirmwareRevision(const std::string& revision);  // also the active slot's revision

  // Firmware. The running image is what the drive executes; the staged
  // image is what was downloaded and not yet committed / activated.
  const std::vector<std::uint8_t>& RunningImage() const { return running_; }
  void SetRunningImage(std::vector<std::uint8_t> image);
  const std::vector<std::uint8_t>& StagedImage() const { return staged_; }
  void ClearStagedImage() { staged_.clear(); }
  // The committed image waiting to run after the next reset (a pending NVMe
  // slot, or the personality's); empty when there is none. A download that
  // was never committed (StagedImage) is not one: a reset discards it.
  std::vector<std::uint8_t> WaitingImage() const;
  // Makes an image the running one (also for vendor paths): the revision
  // becomes `revision` (or RevisionOfImage), the active NVMe slot takes it,
  // the activation counter counts, the personality is told.
  void ActivateImage(std::vector<std::uint8_t> image, std::optional<std::string> revision = std::nullopt);
  int ActivationCount() const { return activations_; }
  // Revision a standard activation of this image reports (personality,
  // then revisionAfterUpdate, else the current revision).
  std::string RevisionOfImage(std::span<const std::uint8_t> image);

  // NVMe firmware slots (1-based).
  int SlotCount() const { return static_cast<int>(slots_.size()); }
  const NvmeSlot& Slot(int number) const { return slots_.at(number - 1); }
  void SetSlot(int number, NvmeSlot slot);
  int ActiveSlot() const { return activeSlot_; }
  std::optional<int> PendingSlot() const { return pendingSlot_; }
  // Reset / power cycle: a pending activation takes effect.
  void PowerCycle();

  // What the drive answers to the standard identify / log commands.
  std::array<std::uint8_t, 512> AtaIdentifyData();
  std::vector<std::uint8_t> NvmeIdentifyController();  // 4096 bytes
  std::vector<std::uint8_t> FirmwareSlotLog();         // 512 bytes
  std::uint8_t Frmw() const;

  // Commands this drive received (envelopes that reached it), oldest first.
  const std::vector<DecodedCommand>& Commands() const { return log_; }
  void ClearLog() { log_.clear(); }

  void SetPersonality(std::unique_ptr<Personality> personality);
  Personality* GetPersonality() { return personality_.get(); }
  template <class T>
  T* PersonalityAs() {
    return dynamic_cast<T*>(personality_.get());
  }

  // Virtual time of the simulator in milliseconds.
  std::uint64_t NowMs() const;

  // --- used by the simulator's transports (not needed by tests) ---
  AtaResult ExecuteAta(AtaCommand& cmd);
  NvmeResult ExecuteNvme(NvmeCommand& cmd);
  void Record(const DecodedCommand& cmd) { log_.push_back(cmd); }
  // USB-bridge state: the command block of the current exchange.
  struct BridgeState {
    enum class Stage { kIdle, kCommand, kDone } stage = Stage::kIdle;
    std::array<std::uint8_t, 64> command{};
    bool admin = true;
    NvmeResult result;
  };
  BridgeState& Bridge() { return bridge_; }

 private:
  AtaResult StandardAta(AtaCommand& cmd, bool* handled);
  NvmeResult StandardNvme(NvmeCommand& cmd, bool* handled);
  NvmeResult FirmwareDownload(std::uint32_t dwordOffset, std::span<const std::uint8_t> payload);
  NvmeResult FirmwareCommit(std::uint32_t cdw10);

  Simulator& sim_;
  DriveConfig config_;
  std::string revision_;
  std::vector<std::uint8_t> running_;
  std::vector<std::uint8_t> staged_;
  std::vector<NvmeSlot> slots_;
  int activeSlot_ = 1;
  std::optional<int> pendingSlot_;
  int activations_ = 0;
  std::vector<DecodedCommand> log_;
  std::unique_ptr<Personality> personality_;
  BridgeState bridge_;
};

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
};

// A fault matches commands by every field that is set and fires on the
// nth match (1-based), or with `every` on every match from the nth on, at
// most `times` times (0: no limit). Matching is checked exactly once per
// IOCTL, so a fault with no match fields and nth=k hits the k-th "ioctl"
// line of the trace: requests the driver refuses before decoding a command
// (malformed envelopes, unknown codes, a closed handle) are matched by the
// fields known by then (ioctl, drive, transport, kind kOther or the kind
// decoded so far); IOCTL_SCSI_GET_ADDRESS and the property queries that
// never reach the drive are matched too. Kind kOpen matches opening a path.
//
// Effects (several may be given; a delay combines with any other):
//   winError     the IOCTL (or open) fails with this Windows error
//   ataError     the ATA command ends with Status ataStatus (ERR) and this
//                Error register (native ATA: returned registers; SAT: CHECK
//                CONDITION with the ATA registers in the sense data)
//   nvmeStatus   the NVMe command completes with this status
//   sense        CHECK CONDITION with this sense (SCSI transports)
//   srbReturnCode the miniport / RST SRB comes back with this ReturnCode
//   delayMs      virtual time passes before the command completes (served
//                drives: real time, the answer is held that long)
//   drop         served drives only: the connection is closed (NVMe/TCP) or
//                the command is never answered (SCSI target); elsewhere the
//                request fails with ERROR_IO_DEVICE
// An effect that does not exist on the command's transport fails the IOCTL
// with ERROR_IO_DEVICE instead. The command is not carried out when any
// effect other than the delay applies, unless `afterDrive` is set: then
// the drive carries the command out (its state changes as if it had
// succeeded, data moves) and only then the host sees the effect, as when
// a completion is lost on the way back. A request that could not reach
// the drive at all fails its IOCTL with the Windows error, or
// ERROR_IO_DEVICE.
struct Fault {
  // match
  std::optional<Transport> transport;
  std::optional<std::uint32_t> ioctl;
  std::optional<CommandKind> kind;
  std::optional<int> drive;  // drive number
  std::optional<std::uint8_t> ataCommand;
  std::optional<std::uint8_t> nvmeOpcode;
  std::optional<std::uint16_t> subCode;   // ATA: LBA 47:32; NVMe: CDW15 bits 15:0
  std::optional<std::uint16_t> features;  // ATA features
  std::optional<std::uint32_t> cdw10;
  std::optional<std::uint32_t> cdw14;
  std::optional<std::string> path;  // kOpen: the path (case-insensitive)
  std::function<bool(const DecodedCommand&)> predicate;
  // when
  std::uint32_t nth = 1;
  bool every = false;
  std::uint32_t times = 0;
  bool afterDrive = false;  // the effect reaches the host after the drive acted
  // effect
  std::optional<std::uint32_t> winError;
  std::optional<std::uint8_t> ataError;
  std::uint8_t ataStatus = kAtaStatusError;
  std::optional<std::uint16_t> nvmeStatus;
  std::optional<Sense> sense;
  std::optional<std::uint32_t> srbReturnCode;
  std::uint32_t delayMs = 0;
  bool drop = false;
  std::string label;
};

// Text form (comma-separated key=value; numbers decimal or 0x hex):
//   match:  transport=sat|ata|storage|miniport|bridge|irst  ioctl=0x2DDC04
//           kind=<CommandKindName>  drive=1  ata=0x92  nvme=0x11  sub=0xA5
//           features=0x03  cdw10=..  cdw14=..  path=\\.\Scsi1:
//   when:   nth=2  every  times=3  after (the drive executed the command,
//           the host sees the effect: afterDrive)
//   effect: win=1117  ata_error=0x04  ata_status=0x51  nvme_status=0x107
//           sense=5/24/0 (hex bytes)  srb=7  delay=12000  drop  label=text
// Examples: "nvme=0x11,nth=2,nvme_status=0x107" (the second download is
// refused), "nvme=0x11,nth=2,after,win=1117" (the second chunk is stored,
// the host sees ERROR_IO_DEVICE), "nth=5,win=31" (the fifth IOCTL).
bool ParseFault(std::string_view text, Fault* fault, std::string* error);

struct FaultStats {
  std::uint32_t matched = 0;
  std::uint32_t fired = 0;
};

// ---------------------------------------------------------------------------
// The simulator
// ---------------------------------------------------------------------------

struct SimulatorOptions {
  bool realtime = false;                    // real sleeps and clock instead of the virtual clock
  std::uint32_t startTickCount = 1000000;   // virtual GetTickCount at start
  std::int64_t startUnixTime = 1767225600;  // virtual time at start (2026-01-01 00:00:00 UTC)
  bool installRunner = true;                // Install() also installs the SimCommandRunner
  // Streams of the SimCommandRunner (null: stdout / stdin). Tests that run
  // the whole program should give "pause" an input that ends at once.
  std::FILE* runnerOutput = nullptr;
  std::FILE* pauseInput = nullptr;
};

class Simulator : public platform::DeviceBackend, public platform::Clock {
 public:
  Simulator();
  explicit Simulator(SimulatorOptions options);
  ~Simulator() override;  // uninstalls itself when installed
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Drives. References stay valid for the simulator's lifetime.
  Drive& AddDrive(const DriveConfig& config);
  Drive* FindDrive(int number);
  Drive& DriveAt(std::size_t index) { return *drives_.at(index); }
  std::size_t DriveCount() const { return drives_.size(); }

  // Installs / removes this simulator as the platform's device back end,
  // clock and (unless options say otherwise) command runner.
  void Install();
  void Uninstall();
  bool Installed() const { return installed_; }
  class Guard {
   public:
    explicit Guard(Simulator& sim) : sim_(sim) { sim_.Install(); }
    ~Guard() { sim_.Uninstall(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Simulator& sim_;
  };

  // platform::DeviceBackend
  platform::Handle Open(const char* path) override;
  bool Close(platform::Handle handle) override;
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override;

  // platform::Clock
  void Sleep(std::uint32_t milliseconds) override;
  std::uint32_t TickCount() override;
  std::int64_t UnixTime() override;
  // Virtual milliseconds since the simulator started (real ones in real-time mode).
  std::uint64_t NowMs() const;
  // Total of all Sleep calls (what the run would have waited).
  std::uint64_t SleptMs() const { return sleptMs_; }
  // Moves the virtual clock (in real-time mode: sleeps).
  void Advance(std::uint64_t milliseconds);
  bool Realtime() const { return options_.realtime; }

  // The command runner Install() puts in place.
  SimCommandRunner& Runner() { return *runner_; }

  // Handles.
  std::size_t OpenHandleCount() const { return handles_.size(); }
  std::vector<std::string> OpenPaths() const;
  std::uint64_t OpenCount() const { return opens_; }  // successful opens so far

  // Faults.
  int AddFault(Fault fault);  // returns its id
  bool AddFault(std::string_view text, std::string* error);
  void ClearFaults();
  FaultStats FaultStatus(int id) const;

  // Wire trace (JSON Lines). The first line is {"ev":"start","ptr_bits":64}.
  bool TraceToFile(const std::string& path);
  void TraceTo(std::ostream* stream);  // nullptr stops
  void StopTrace();

  // Every decoded command, all drives (and commands that found no drive).
  const std::vector<DecodedCommand>& Commands() const { return log_; }
  void ClearLog();

  // --- used by the transports ---
  struct FaultOutcome {
    const Fault* fault = nullptr;  // the fault whose effect applies (not a pure delay)
    std::uint32_t delayMs = 0;
  };
  FaultOutcome CheckFaults(const DecodedCommand& cmd);
  void Record(Drive* drive, DecodedCommand& cmd);
  std::uint64_t CurrentSeq() const { return seq_; }
  // A trace line of a served front end: {"seq":N,"ev":"<event>",<fields>}
  // (fields: JSON members without braces, may be empty). Returns N.
  std::uint64_t TraceEvent(const std::string& event, const std::string& fields);

 private:
  struct OpenObject {
    enum class Type { kDrive, kPort } type = Type::kDrive;
    Drive* drive = nullptr;
    int port = -1;
    std::string path;
  };
  bool DispatchIoctl(OpenObject& object, std::uint32_t code, std::vector<std::uint8_t>& buffer,
                     std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned,
                     std::uint32_t* error, std::span<std::uint8_t>* direct);
  bool PortExists(int port) const;
  void TraceLine(const std::string& line);
  void TraceStart();

  SimulatorOptions options_;
  std::vector<std::unique_ptr<Drive>> drives_;
  std::map<platform::Handle, OpenObject> handles_;
  platform::Handle nextHandle_ = 0x1000;
  std::uint64_t opens_ = 0;
  bool installed_ = false;
  std::unique_ptr<SimCommandRunner> runner_;

  std::uint64_t virtualMs_ = 0;
  std::uint64_t sleptMs_ = 0;
  std::int64_t realStartMs_ = 0;

  struct FaultEntry {
    Fault fault;
    FaultStats stats;
  };
  std::vector<FaultEntry> faults_;

  std::ostream* trace_ = nullptr;
  std::unique_ptr<std::ostream> traceFile_;
  std::uint64_t seq_ = 0;
  std::vector<DecodedCommand> log_;
  mutable std::recursive_mutex mutex_;
};

// ---------------------------------------------------------------------------
// The command runner of a simulated machine
// ---------------------------------------------------------------------------

// The two disk queries are answered from the simulator's drives in the order
// they were added ("\\.\PHYSICALDRIVE<n>" and model lines, CR LF ended);
// any other pipe command yields no output. "pause" prints "Press any key to
// continue . . . " and reads one character from `pauseInput` (stdin by
// default; end of input returns at once). "shutdown /r /t 0" is never run:
// a line saying so is printed. Every command line is remembered.
class SimCommandRunner : public platform::CommandRunner {
 public:
  explicit SimCommandRunner(Simulator& sim, std::FILE* output = nullptr, std::FILE* pauseInput = nullptr);
  std::unique_ptr<platform::LineReader> PipeOpen(const char* commandLine) override;
  int Shell(const char* commandLine) override;
  const std::vector<std::string>& CommandLines() const { return commandLines_; }

  static constexpr const char* kDeviceIdQuery =
      "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
      "DeviceID\"";
  static constexpr const char* kModelQuery =
      "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
      "Model\"";

 private:
  Simulator& sim_;
  std::FILE* output_;
  std::FILE* pauseInput_;
  std::vector<std::string> commandLines_;
};

// Hex text of bytes (upper case, no separators), as in the trace.
std::string HexString(std::span<const std::uint8_t> bytes);

}  // namespace sim
