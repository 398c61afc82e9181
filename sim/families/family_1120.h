// Drive side of the DM1120 controller family (controller types 1 "DM1120"
// on SATA, 2 "DM1160" and 6 "DM2263XT" on NVMe), built on the shared vendor
// layer.
//
// What the drive holds and answers beyond the shared layer:
//  * Firmware-information block (sub-code A1h): the leading text with the
//    build number ("SVN<n>", bytes 0-10, dash-padded), the running version
//    (bytes 11-18), the SPI flag (155), for type 1 the "regions enciphered"
//    byte (156), the writable area (192-323) holding the recorded firmware
//    revision at 212-219, and the firmware name (400-431).
//  * Flash ID table (request 01h): one used 16-byte slot per flash chip,
//    after `firstUsedSlot` unused slots (first dword FFFFFFFFh); the other
//    slots are zero.
//  * Flash parameters (request 05h): type 1 at bytes 31-34 (CH, CE, Lun,
//    ExtCE) or, for the short form, 23-25 with byte 32 zero; types 2 and 6
//    at bytes 35-38.
//  * Code writes. Request 20h at address 90040000h: parameter 1 main code,
//    0 second code part, 2 SPI code; consecutive writes of one parameter
//    append. The SPI code is readable at once (sub-code D2h); the main code
//    is checked and started when the host asks for the update status
//    (request 23h), whose first dword is 0 or a failure code. On the
//    DM2263XT the NVMe code write (C1h, CDW12 80000088h) carries image type
//    2 for the main code and the SPI code (told apart by the image header),
//    1 for the second code part; a main code starts with its last segment.
//  * Standard download: on type 1 DOWNLOAD MICROCODE mode 03h starts the
//    image by itself once the length its header names has arrived (a later
//    mode 0Fh is accepted); on the NVMe types the standard model's download
//    and commit.
//  * The revision record (FDh / C3h, vendor mode): the written area
//    replaces bytes 192-323 and the drive reports the revision at 212-219
//    from then on (IDENTIFY words 23-26, Identify Controller FR).
//
// Images of the family carry a 32-byte header (Dm1120ImageHeader): the
// drive refuses images without it or for another controller, runs exactly
// the `length` bytes it names (padding of the transfers is dropped), and
// reports the header's version in the firmware information and its
// revision as the firmware revision (also in the recorded area).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim {

// Header at the start of a family image.
inline constexpr std::size_t kDm1120ImageHeaderSize = 32;
inline constexpr char kDm1120ImageMagic[4] = {'D', 'M', 'F', 'W'};
inline constexpr std::size_t kDm1120ImageLengthAt = 4;      // u32, the whole image
inline constexpr std::size_t kDm1120ImageControllerAt = 8;  // 8 characters, NUL-padded
inline constexpr std::size_t kDm1120ImageVersionAt = 16;    // 8 characters
inline constexpr std::size_t kDm1120ImageRevisionAt = 24;   // 8 characters

// Code address of the request code write.
inline constexpr std::uint32_t kDm1120CodeAddress = 0x90040000;

// First dword of the update status.
inline constexpr std::uint32_t kDm1120StatusOk = 0;
inline constexpr std::uint32_t kDm1120StatusIncomplete = 0x12;  // fewer bytes than the header names
inline constexpr std::uint32_t kDm1120StatusBadImage = 0x13;    // no header, or another controller's
inline constexpr std::uint32_t kDm1120StatusBadAddress = 0x21;  // a code write to another address

struct Dm1120ImageHeader {
  std::uint32_t length = 0;
  std::string controller;  // "DM1120", "DM1160", "DM2263XT"
  std::string version;     // 8 characters
  std::string revision;    // 8 characters
};

// `size` bytes (at least the header) of deterministic filler from `fill`,
// starting with the header for `controller`, `version` and `revision`.
std::vector<std::uint8_t> MakeDm1120Image(std::size_t size, std::string_view controller,
                                          std::string_view version, std::string_view revision,
                                          std::uint32_t fill = 1);
// The header of an image, when it carries one.
std::optional<Dm1120ImageHeader> ParseDm1120Image(std::span<const std::uint8_t> image);

// What a drive of the family says about itself.
struct Dm1120Identity {
  std::string buildText = "SVN612";             // bytes 0-10 of the firmware information, dash-padded
  std::string version = "V2.1.0.0";             // bytes 11-18 (8 characters, blank-padded)
  std::string firmwareName = "SIMFW-DM11-B47";  // bytes 400-431 (up to 32 characters)
  std::uint8_t spiFlag = 0;
  bool encipheredRegions = false;  // type 1: byte 156
  std::array<std::uint8_t, 6> flashId = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};
  int chips = 4;
  std::size_t firstUsedSlot = 0;
  std::uint8_t ce = 2, ch = 2, lun = 1, extCe = 0;
  bool shortFlashParams = false;  // type 1: the form without ExtCE
};

class Dm1120Personality : public VendorPersonality {
 public:
  explicit Dm1120Personality(const DriveConfig& config);

  void Attach(Drive& drive) override;
  // chips, version and enciphered set the identity; the shared keys follow.
  void ApplyKeys(Drive& drive, const VendorKeys& keys) override;
  AtaResult InterceptAta(Drive& drive, AtaCommand& cmd) override;
  bool AcceptImage(Drive& drive, std::span<const std::uint8_t> image) override;
  std::optional<std::string> RevisionOfImage(Drive& drive, std::span<const std::uint8_t> image) override;
  void OnImageActivated(Drive& drive, std::span<const std::uint8_t> image) override;

  std::uint8_t ControllerType() const { return Config().controllerType; }
  const std::string& ControllerName() const { return controllerName_; }
  const Dm1120Identity& Identity() const { return identity_; }
  // Changes the identity and rebuilds the drive's tables.
  void SetIdentity(Drive& drive, Dm1120Identity identity);

  // What the drive holds after code writes.
  const std::vector<std::uint8_t>& SecondCode() const { return secondCode_; }
  const std::vector<std::uint8_t>& SpiCode() const { return Config().spiCode; }
  // The revision in the writable area of the firmware information.
  std::string RecordedRevision() const;
  int RevisionRecords() const { return revisionRecords_; }
  int RefusedImages() const { return refusedImages_; }
  // A drive whose SPI flash keeps its old content (the read-back differs).
  void SetSpiWriteProtected(bool on) { spiWriteProtected_ = on; }

 protected:
  void OnCodeWrite(Drive& drive, const CodeWriteRecord& write) override;
  void OnNvmeCodeImage(Drive& drive, std::uint8_t imageType, const std::vector<std::uint8_t>& image) override;
  std::uint32_t UpdateStatus(Drive& drive, std::uint8_t parameter) override;

 private:
  void Publish(Drive& drive);
  void SetRecordedRevision(Drive& drive, const std::string& revision);
  // Checks a main code and starts it: a status value.
  std::uint32_t StartMainCode(Drive& drive, std::span<const std::uint8_t> code);
  void StoreSpiCode(const std::vector<std::uint8_t>& code);
  VendorOutcome RecordRevision(Drive& drive, ChannelCommand& cmd);
  AtaResult DownloadSegment(Drive& drive, AtaCommand& cmd);
  AtaResult ActivateDownload(Drive& drive, AtaCommand& cmd);

  std::string controllerName_;
  Dm1120Identity identity_;

  // The request code write of the moment: its parameter and bytes.
  std::optional<std::uint8_t> writeParam_;
  std::vector<std::uint8_t> writeBuffer_;
  std::uint32_t pendingStatus_ = kDm1120StatusOk;  // result of a code started outside a status request
  std::vector<std::uint8_t> secondCode_;
  bool spiWriteProtected_ = false;

  // DOWNLOAD MICROCODE mode 03h segments (type 1).
  std::vector<std::uint8_t> ataStaged_;
  bool startedByDownload_ = false;

  int revisionRecords_ = 0;
  int refusedImages_ = 0;
};

}  // namespace sim
