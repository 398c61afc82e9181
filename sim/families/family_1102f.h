// Drive side of the ZO1102_F SATA controller (controller type 17), built on
// the shared vendor layer.
//
// What the drive holds and answers beyond the shared layer:
//  * Firmware-information block (FCh / A1h, or the 28-bit FAh at offset 0):
//    the flag text "ZO1102_F" (bytes 0-7), the running version (9-20,
//    blank-padded), the firmware name (52-59), the writable area (192-323)
//    with the recorded firmware revision at 212-219; byte 156 set, so the
//    protected regions go out enciphered.
//  * The revision record (FDh / C3h, or the 28-bit FBh of one sector;
//    vendor mode): the first 132 bytes written replace the writable area,
//    and the drive reports the revision recorded there from then on
//    (IDENTIFY words 23-26).
//  * Standard DOWNLOAD MICROCODE mode 03h stages the segments; the staged
//    image starts with the activation command (FAh / A4h at offset 1), with
//    a mode 0Fh activation, or with the next power cycle. It starts only
//    when it is a ZO1102_F image whose checksum byte is right.
//
// Images of the family (as this simulator builds them) begin with a 32-byte
// header naming their length, the controller and the version the firmware
// reports; the last byte of the image (at length - 1) is the two's
// complement of the 8-bit sum of bytes 0 to length - 3. The drive runs
// exactly the `length` bytes (padding of the last block is dropped) and
// reports the header's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

inline constexpr std::size_t kZo1102fImageHeaderSize = 32;
inline constexpr char kZo1102fImageMagic[4] = {'Z', 'F', 'W', 'I'};
inline constexpr std::size_t kZo1102fImageLengthAt = 4;      // u32, the whole image
inline constexpr std::size_t kZo1102fImageControllerAt = 8;  // 8 characters
inline constexpr std::size_t kZo1102fImageVersionAt = 16;    // 12 characters, blank-padded

struct Zo1102fImageHeader {
  std::uint32_t length = 0;
  std::string controller;
  std::string version;  // 12 characters
};

// `size` bytes (at least the header) of deterministic filler from `fill`
// with the header and a correct checksum byte.
std::vector<std::uint8_t> MakeZo1102fImage(std::size_t size, std::string_view version, std::uint32_t fill = 1,
                                           std::string_view controller = "ZO1102_F");
std::optional<Zo1102fImageHeader> ParseZo1102fImage(std::span<const std::uint8_t> image);
// Byte L-1 plus the bytes 0 to L-3 sum to 0 modulo 256 (L >= 2).
bool ImageChecksumValid(std::span<const std::uint8_t> image);

struct Zo1102fIdentity {
  std::string flag = "ZO1102_F";          // bytes 0-7
  std::string version = "ZF01.00.00";     // bytes 9-20, blank-padded to 12
  std::string firmwareName = "SIMFW001";  // bytes 52-59
};

class Zo1102fPersonality : public VendorPersonality {
 public:
  explicit Zo1102fPersonality(const DriveConfig& config);

  void Attach(Drive& drive) override;
  void OnPowerCycle(Drive& drive) override;
  bool AcceptImage(Drive& drive, std::span<const std::uint8_t> image) override;
  std::optional<std::string> RevisionOfImage(Drive& drive, std::span<const std::uint8_t> image) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  const Zo1102fIdentity& Identity() const { return identity_; }
  void SetIdentity(Drive& drive, Zo1102fIdentity identity);
  // The revision in the writable area (block bytes 212-219).
  std::string RecordedRevision() const;
  // The writable area as the drive holds it.
  std::vector<std::uint8_t> WritableArea() const;
  int RevisionRecords() const { return revisionRecords_; }
  int RefusedImages() const { return refusedImages_; }
  // A drive that acknowledges the revision write but keeps its old area.
  void SetDropsRevisionRecord(bool drop) { dropsRevisionRecord_ = drop; }

 private:
  VendorOutcome RecordRevision(Drive& drive, ChannelCommand& cmd);
  void Publish(Drive& drive);

  Zo1102fIdentity identity_;
  int revisionRecords_ = 0;
  int refusedImages_ = 0;
  bool dropsRevisionRecord_ = false;
};

// The personality for a drive of family "ZO1102_F" (registered in
// family_9343.cpp together with the sector-protocol "ZO1102", which shares
// its first six characters).
std::unique_ptr<Personality> CreateZo1102fPersonality(const DriveConfig& config);

}  // namespace sim
