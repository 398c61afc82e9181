// Drive side of the DL1079 SATA controller family (controller type 4),
// built on the shared vendor layer.
//
// The family's commands are all FCh (read) / FDh (write) with sub-code 0,
// told apart by the features value; the device value is part of each:
//   FCh 76h E0h  challenge: 512 bytes, fresh random bytes 0-31, the TEA key
//                of this challenge at 128-143
//   FDh 77h E0h  response: bytes 0-31 enciphered under that key, the key
//                sent back unchanged; one response per challenge
//   FCh D0h 00h  status: byte 7 = 1 once a response was taken, byte 2 the
//                update state (0 idle, 1 busy, 2 finished, 3 failed), byte
//                51 the final error code of a failed update
//   FCh A0h 00h  configuration data table, 8 sectors: CH at 0, CE at 1, the
//                firmware-information area at 128-275 (revision at 268),
//                version text at 308, firmware name at 1040, "CONF" at 4088
//   FCh B1h 00h  flash ID table, 1 sector
//   FDh 97h 00h  PHY parameters: "YHPS", byte sum 0 over the sector
//   FDh ACh 00h  firmware-information record: configuration bytes 128-249
//                from record 0-121, 252-267 from 124-139, the revision from
//                140-147 (reported by IDENTIFY at once)
//   FDh 8Ch E0h  code chunk: offset = (chunk count << 8) | chunk index;
//                chunks in order from index 0, all but the last of the
//                first chunk's sector count
// Everything but the challenge exchange and the status needs the drive
// unlocked. After the last chunk the drive is busy for a few status reads,
// then checks the image (it must begin with kDl1079ImageMarker) and reports
// finished or failed. A finished image starts running at the next power
// cycle: exactly the received sectors, reporting the version the image
// carries at bytes 8-15.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

inline constexpr std::size_t kDl1079ConfigSize = 4096;
inline constexpr std::size_t kDl1079FwInfoAt = 128;    // firmware-information area of the table
inline constexpr std::size_t kDl1079FwInfoSize = 140;  // up to the revision
inline constexpr std::size_t kDl1079RevisionAt = 268;
inline constexpr std::size_t kDl1079VersionAt = 308;
inline constexpr std::size_t kDl1079FwNameAt = 1040;
inline constexpr std::size_t kDl1079SignatureAt = 4088;
inline constexpr char kDl1079ImageMarker[] = "DL79CODE";  // image bytes 0-7
inline constexpr std::size_t kDl1079ImageVersionAt = 8;   // image bytes 8-15
inline constexpr std::size_t kDl1079ImageHeaderSize = 16;

// Update states of the status sector.
inline constexpr std::uint8_t kDl1079StateIdle = 0;
inline constexpr std::uint8_t kDl1079StateBusy = 1;
inline constexpr std::uint8_t kDl1079StateFinished = 2;
inline constexpr std::uint8_t kDl1079StateFailed = 3;
// Final error codes the drive gives.
inline constexpr std::uint8_t kDl1079ErrorIncomplete = 0x0C;  // status read before the last chunk
inline constexpr std::uint8_t kDl1079ErrorBadImage = 0x31;    // the image lacks its marker

// What a DL1079 drive says about itself.
struct Dl1079Identity {
  std::uint8_t channels = 2;     // CH
  std::uint8_t chipEnables = 4;  // CE
  std::string version = "V1.27.00";
  std::string firmwareName = "DL79-TLC-B27A";
  std::array<std::uint8_t, 6> flashId = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xF2};
  // Used slots of the flash ID table: `chips` slots from `firstSlot` (each
  // the ID and two zero bytes). Unset: CH x CE.
  std::optional<std::uint8_t> chips;
  std::uint8_t firstSlot = 0;
};

// How the drive behaves during an update.
struct Dl1079Behaviour {
  int busyPolls = 2;                     // status reads answered busy before the result
  bool neverFinishes = false;            // stays busy for ever
  std::optional<std::uint8_t> failWith;  // the update fails with this final error code
  bool checkImages = true;               // the image must begin with its marker
  bool signatureOk = true;               // the table carries "CONF"
  // Reported instead of the real state (a drive that says finished after a
  // chunk it never got).
  std::optional<std::uint8_t> forcedState;
};

struct Dl1079CodeChunk {
  std::uint32_t offsetField = 0;
  std::uint16_t sectors = 0;
};

class Dl1079Personality : public VendorPersonality {
 public:
  explicit Dl1079Personality(const DriveConfig& config);

  void OnPowerCycle(Drive& drive) override;
  // chips and version set the identity; the shared keys follow.
  void ApplyKeys(Drive& drive, const VendorKeys& keys) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  const Dl1079Identity& Identity() const { return identity_; }
  void SetIdentity(Dl1079Identity identity);
  Dl1079Behaviour& Behaviour() { return behaviour_; }

  // The flash ID table the drive reports (built from the identity unless
  // set raw).
  std::array<std::uint8_t, 512>& FlashIdTable() { return Config().flashIdTable; }
  // The configuration table as the next read returns it.
  std::vector<std::uint8_t> ConfigTable(const Drive& drive) const;
  const std::array<std::uint8_t, kDl1079FwInfoSize>& FwInfoArea() const { return fwInfo_; }

  // State, for tests.
  int ChallengesIssued() const { return challenges_; }
  int ResponsesTaken() const { return responses_; }
  int StatusReads() const { return statusReads_; }
  std::uint8_t UpdateState() const { return state_; }
  const std::vector<Dl1079CodeChunk>& CodeChunks() const { return chunks_; }
  const std::vector<std::uint8_t>& ReceivedCode() const { return received_; }
  const std::optional<std::vector<std::uint8_t>>& PendingImage() const { return pending_; }
  const std::vector<std::uint8_t>* ImageForNextReset() const override {
    return pending_ ? &*pending_ : VendorPersonality::ImageForNextReset();
  }
  const std::optional<std::array<std::uint8_t, 512>>& PhyParameters() const { return phy_; }
  int PhyWrites() const { return phyWrites_; }
  const std::vector<std::array<std::uint8_t, 512>>& FwInfoRecords() const { return records_; }

 private:
  VendorOutcome Challenge(ChannelCommand& cmd);
  VendorOutcome Response(ChannelCommand& cmd);
  VendorOutcome Status(ChannelCommand& cmd);
  VendorOutcome ReadConfig(Drive& drive, ChannelCommand& cmd);
  VendorOutcome ReadFlashId(ChannelCommand& cmd);
  VendorOutcome WritePhy(ChannelCommand& cmd);
  VendorOutcome WriteFwInfo(Drive& drive, ChannelCommand& cmd);
  VendorOutcome WriteCode(ChannelCommand& cmd);
  std::uint8_t AdvanceUpdate();
  void BuildFlashIdTable();

  Dl1079Identity identity_;
  Dl1079Behaviour behaviour_;
  std::array<std::uint8_t, kDl1079FwInfoSize> fwInfo_{};
  std::mt19937 generator_;
  std::optional<std::array<std::uint8_t, 512>> challenge_;  // awaiting its response
  int challenges_ = 0;
  int responses_ = 0;
  int statusReads_ = 0;

  // Code download.
  std::uint8_t state_ = kDl1079StateIdle;
  std::uint8_t finalError_ = 0;
  bool receiving_ = false;
  std::uint32_t chunkCount_ = 0;
  std::uint32_t nextIndex_ = 0;
  std::uint16_t chunkSectors_ = 0;
  int busyLeft_ = 0;
  std::vector<Dl1079CodeChunk> chunks_;
  std::vector<std::uint8_t> received_;
  std::optional<std::vector<std::uint8_t>> pending_;

  std::optional<std::array<std::uint8_t, 512>> phy_;
  int phyWrites_ = 0;
  std::vector<std::array<std::uint8_t, 512>> records_;
};

// An image of the family, `size` bytes: the marker, the version text (8
// characters, NUL-filled), then deterministic filler from `fill`. Images
// shorter than the header are filler only.
std::vector<std::uint8_t> MakeDl1079Image(std::size_t size, std::string_view version, std::uint32_t fill = 1);
// The version an image carries, or empty.
std::string Dl1079ImageVersion(std::span<const std::uint8_t> image);

}  // namespace sim
