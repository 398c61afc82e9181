// The simulator's shared vendor layer: the private protocols every
// controller family of these drives speaks, from the drive's side.
//
//  * The vendor command channel in ATA form (FCh read, FDh write, and the
//    28-bit FAh / FBh of the older firmware) on the ATA transports, and its
//    NVMe form (opcode FEh / FDh / FAh / FBh, CDW14 = offset, CDW15 =
//    sub-code, CDW10 = dwords) on the NVMe transports.
//  * The request / response exchange (sub-code 50h) paired by its tag.
//  * The firmware-information block (sub-code A1h) whose protected regions
//    the drive enciphers under the block's own key, which is also the
//    authorization challenge: fresh random bytes on every read. The response
//    (sub-code A5h) is checked against the family's key; only then the
//    vendor-mode flag (byte 144) is raised.
//  * Flash ID table, flash parameters, SPI code, update status, code writes,
//    the raw firmware-information write (C3h) and the activation (A4h).
//  * The sector protocol of the sector-protocol controllers (8Fh / 8Ah with
//    LBA FFh/34h/12h), its enciphered controller-information block with the
//    challenge and the 32-bit flag, the query (86h) and the device
//    information (33h); SET FEATURES DAh.
//  * The NVMe vendor exchange: C1h / C2h marked 00123400h + code in CDW14,
//    the command block (code FFh), the download block (44h) and commit (45h),
//    the code download DDh and the code write C1h with CDW12 80000088h.
//
// The shared layer keeps the channel, the exchange, the authorization and
// the vendor state; each protocol's form of the commands is decoded by its
// handler (VendorAtaHandler in vendor_ata.h, VendorNvmeHandler in
// vendor_nvme.h, which also serves the USB bridge tunnel's NVMe commands).
// A family personality composes the handlers of the protocols it speaks,
// configures the layer (VendorConfig), adds its own commands with
// AddChannelHandler / AddBlockHandler, or derives from it and overrides the
// On* hooks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace sim {

// TEA as the controllers compute it: 32 cycles over 32-bit little-endian
// words, whole 8-byte blocks only (a trailing partial block is left as is).
// The drive side's own implementation, kept apart from the host's on purpose.
void DriveTea(std::span<std::uint8_t> data, const std::array<std::uint8_t, 16>& key, bool encipher);

inline constexpr std::size_t kFirmwareInfoSize = 4096;
inline constexpr std::size_t kVendorInfoSize = 8192;

struct VendorConfig {
  std::string family = "VENDOR";
  std::uint8_t controllerType = 0;
  // Key the drive checks the authorization response against. Unset: the
  // build's key text of controllerType (or the default key).
  std::optional<std::array<std::uint8_t, 16>> authKey;
  // The firmware-information block in the clear. The drive fills bytes
  // 128-143 (challenge) and 144 (vendor mode) itself on every read; byte 156
  // says, for types 1 and 17, whether the protected regions go out enciphered.
  std::vector<std::uint8_t> firmwareInfo = std::vector<std::uint8_t>(kFirmwareInfoSize, 0);
  std::array<std::uint8_t, 512> flashIdTable{};
  std::array<std::uint8_t, 512> flashParam{};
  std::vector<std::uint8_t> spiCode;  // read at offset 400h
  std::uint32_t updateStatus = 0;     // first dword of the update-status answer
  // Command sets answered: the 48-bit FCh/FDh, the 28-bit FAh/FBh.
  bool channelCommands = true;
  bool legacyCommands = false;
  // A drive that takes a correct response but never opens.
  bool opensOnGoodResponse = true;
  // Writes that change the drive (code, firmware information, device
  // information) need vendor mode.
  bool writesNeedVendorMode = true;
  // Initial state of the challenge generator.
  std::uint32_t challengeGenerator = 0x2545F491u;

  // Sector protocol.
  bool sectorProtocol = false;
  // Bytes 0-63 of the controller-information block in the clear (they begin
  // with the controller name, "DI9343" or "ZO1102").
  std::array<std::uint8_t, 64> ctrlInfoText{};
  // Key of the controller-information block, and of the response unless
  // authKey is set. Unset: the build's key text of type 7.
  std::optional<std::array<std::uint8_t, 16>> sectorKey;
  std::vector<std::uint8_t> vendorInfo = std::vector<std::uint8_t>(kVendorInfoSize, 0);

  // NVMe vendor exchange (C1h / C2h / DDh).
  bool nvmeExchange = true;
};

// A vendor-channel command in the channel's own fields, whatever carried it.
struct ChannelCommand {
  bool nvme = false;
  std::uint8_t command = 0;  // FCh, FDh, FAh, FBh, ... (the NVMe FEh is reported as FCh)
  std::uint16_t subCode = 0;
  bool hasSubCode = true;  // false: a 28-bit taskfile, which has no LBA 47:32
  std::uint32_t offset = 0;
  std::uint16_t features = 0;  // ATA only
  std::uint8_t device = 0;     // ATA only
  std::uint32_t bytes = 0;     // transfer length the command names
  std::uint32_t cdw12 = 0, cdw13 = 0;
  Direction direction = Direction::kNone;
  std::span<std::uint8_t> data;  // exactly `bytes` long
};

enum class VendorOutcome { kOk, kRefused, kNotHandled };

// A request of the request / response exchange, as the drive received it.
struct VendorRequestRecord {
  std::uint32_t tag = 0;
  std::uint8_t code = 0, param1 = 0, param2 = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> payload;  // sectors after the header sector
};

// One code write (request 20h).
struct CodeWriteRecord {
  std::uint32_t address = 0;
  std::uint8_t param1 = 0, param2 = 0;
  std::vector<std::uint8_t> data;
};

class VendorAtaHandler;
class VendorNvmeHandler;

// The protocols whose vendor commands a personality answers, one handler
// each.
enum VendorProtocol : unsigned { kVendorAta = 1, kVendorNvme = 2, kVendorAtaNvme = kVendorAta | kVendorNvme };

class VendorPersonality : public Personality {
 public:
  using ChannelHandler = std::function<VendorOutcome(Drive&, ChannelCommand&)>;
  using BlockHandler = std::function<VendorOutcome(Drive&, const std::array<std::uint8_t, 512>& block,
                                                   Direction, std::span<std::uint8_t> data)>;

  explicit VendorPersonality(VendorConfig config, unsigned protocols = kVendorAtaNvme);
  ~VendorPersonality() override;

  std::string Family() const override { return config_.family; }
  AtaResult HandleAta(Drive& drive, AtaCommand& cmd) override;
  NvmeResult HandleNvme(Drive& drive, NvmeCommand& cmd) override;
  void OnPowerCycle(Drive& drive) override;
  // The keys every family shares: flash ID table, firmware-information
  // bytes and enciphered regions, update status, a refused authorization.
  // Families that keep chips or a version apply those first, then call this.
  void ApplyKeys(Drive& drive, const VendorKeys& keys) override;

  VendorConfig& Config() { return config_; }
  const VendorConfig& Config() const { return config_; }

  // Family commands on the channel, looked at before the shared ones:
  // `command` as in ChannelCommand, sub-code and features when given.
  void AddChannelHandler(std::uint8_t command, std::optional<std::uint16_t> subCode,
                         std::optional<std::uint16_t> features, ChannelHandler handler);
  // Family codes of the NVMe command block and their data phase.
  void AddBlockHandler(std::uint8_t code, BlockHandler handler);

  // State, for tests and family personalities.
  bool VendorMode() const { return vendorMode_; }
  void SetVendorMode(bool open) { vendorMode_ = open; }
  bool VendorFeature() const { return vendorFeature_; }
  const std::array<std::uint8_t, 16>& LastChallenge() const { return challenge_; }
  int ChallengesIssued() const { return challengesIssued_; }
  int AuthorizationAttempts() const { return authAttempts_; }
  const std::vector<VendorRequestRecord>& Requests() const { return requests_; }
  const std::vector<CodeWriteRecord>& CodeWrites() const { return codeWrites_; }
  const std::map<std::uint8_t, std::vector<std::uint8_t>>& NvmeCodeImages() const { return codeImages_; }
  const std::vector<std::uint8_t>& DeviceInfo() const { return deviceInfo_; }
  int DeviceInfoWrites() const { return deviceInfoWrites_; }
  const std::vector<std::uint8_t>& VendorStaged() const { return vendorStaged_; }
  std::optional<std::vector<std::uint8_t>> PendingVendorActivation() const { return pendingActivation_; }
  const std::vector<std::uint8_t>* ImageForNextReset() const override {
    return pendingActivation_ ? &*pendingActivation_ : nullptr;
  }

  // The block as it goes out on the next read (challenge and flag filled,
  // regions enciphered); refreshes the challenge.
  std::vector<std::uint8_t> IssueFirmwareInfo();
  std::array<std::uint8_t, 512> IssueCtrlInfo();

 protected:
  // Hooks for the families.
  // A code write was taken (request 20h); default: nothing more.
  virtual void OnCodeWrite(Drive& /*drive*/, const CodeWriteRecord& /*write*/) {}
  // The last segment of an NVMe code write (C1h, CDW12 80000088h) arrived.
  virtual void OnNvmeCodeImage(Drive& /*drive*/, std::uint8_t /*imageType*/,
                               const std::vector<std::uint8_t>& /*image*/) {}
  // Device information (sector code 33h) was written.
  virtual void OnDeviceInfo(Drive& /*drive*/, std::uint8_t /*parameter*/) {}
  // Update status the drive reports for request 23h.
  virtual std::uint32_t UpdateStatus(Drive& /*drive*/, std::uint8_t /*parameter*/) {
    return config_.updateStatus;
  }

 private:
  friend class VendorAtaHandler;
  friend class VendorNvmeHandler;

  VendorOutcome Channel(Drive& drive, ChannelCommand& cmd);
  VendorOutcome ChannelRead(Drive& drive, ChannelCommand& cmd);
  VendorOutcome ChannelWrite(Drive& drive, ChannelCommand& cmd);
  VendorOutcome RequestWrite(Drive& drive, ChannelCommand& cmd);
  VendorOutcome RequestRead(Drive& drive, ChannelCommand& cmd);
  VendorOutcome Authorize(const ChannelCommand& cmd);
  VendorOutcome Activate(Drive& drive, ChannelCommand& cmd);

  void NewChallenge();
  bool ResponseMatches(std::span<const std::uint8_t> response, const std::array<std::uint8_t, 16>& key);
  std::array<std::uint8_t, 16> AuthKey() const;
  std::array<std::uint8_t, 16> SectorKey() const;
  bool WritesAllowed() const { return vendorMode_ || !config_.writesNeedVendorMode; }

  struct ChannelEntry {
    std::uint8_t command;
    std::optional<std::uint16_t> subCode;
    std::optional<std::uint16_t> features;
    ChannelHandler handler;
  };

  VendorConfig config_;
  std::mt19937 generator_;
  std::array<std::uint8_t, 16> challenge_{};
  bool challengeValid_ = false;
  int challengesIssued_ = 0;
  int authAttempts_ = 0;
  bool vendorMode_ = false;
  bool vendorFeature_ = false;

  std::vector<ChannelEntry> channelHandlers_;
  std::map<std::uint8_t, BlockHandler> blockHandlers_;

  std::map<std::uint32_t, VendorRequestRecord> pendingRequests_;
  std::vector<VendorRequestRecord> requests_;
  std::vector<CodeWriteRecord> codeWrites_;

  std::vector<std::uint8_t> deviceInfo_;
  int deviceInfoWrites_ = 0;

  std::vector<std::uint8_t> vendorStaged_;  // 44h / DDh downloads
  std::optional<std::vector<std::uint8_t>> pendingActivation_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> codeImages_;

  // The protocols' handlers (null: the family does not speak it).
  std::unique_ptr<VendorAtaHandler> ata_;
  std::unique_ptr<VendorNvmeHandler> nvme_;
};

// The build's 16-byte key text of a controller type (the default key when
// the type has none).
std::array<std::uint8_t, 16> FamilyKeyText(std::uint32_t controllerType);

// The shared layer set up for a controller name of the controller table
// ("DM1120", "ZO1102_F", "DI9343", ...): its type number, which command
// forms it answers, the sector protocol where the family speaks it. A
// family personality starts from this and fills in its identity. Unknown
// names give type 0 with the vendor channel only.
VendorConfig VendorConfigForController(const std::string& name);

}  // namespace sim
