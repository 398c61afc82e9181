// A simulated sector-protocol drive (DI9343, VUZ0902 or ZO1102) opened for
// the command set, packages built in memory and written to a private
// directory, and console capture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_9343.h"
#include "sim/families/family_9343.h"
#include "tests/support/family_fixture.h"

namespace sector_test {

inline constexpr char kOldRevision[] = "SV010000";
inline constexpr char kNewRevision[] = "SV020000";
inline constexpr char kOldVersion[] = "SV0100";
inline constexpr char kNewVersion[] = "SV0200";
inline constexpr char kFlash[] = "SIMFLASH";

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "DI9343") return 7;
  if (family == "VUZ0902") return 8;
  return 9;
}

// A plain package image of a family (boot block in the clear, revision
// stamp and checksum byte of no importance: the procedure writes them).
inline std::vector<std::uint8_t> PlainImage(const std::string& family, std::size_t size = 0,
                                            const std::string& flash = kFlash, std::uint32_t fill = 9) {
  sim::SectorImageRecipe recipe;
  recipe.family = family;
  recipe.version = kNewVersion;
  recipe.flashName = flash;
  recipe.revision = "XXXXXXXX";
  recipe.size = size;
  recipe.fill = fill;
  std::vector<std::uint8_t> image = sim::MakeSectorImage(recipe);
  image.back() ^= 0x5A;  // wrong on purpose
  return image;
}

// What the drive must receive for a package image: the DI9343 boot block
// transformed, the revision stamped in ATA byte order, the checksum byte.
inline std::vector<std::uint8_t> Prepared(std::vector<std::uint8_t> image, const std::string& family,
                                          const std::string& revision = kNewRevision) {
  if (family == "DI9343") {
    EXPECT_TRUE(sim::TransformBootBlock(image));
  }
  std::string padded = revision;
  padded.resize(8, '\0');
  for (std::size_t i = 0; i < 8; i += 2) {
    image[sim::kSectorStampAt + i] = static_cast<std::uint8_t>(padded[i + 1]);
    image[sim::kSectorStampAt + i + 1] = static_cast<std::uint8_t>(padded[i]);
  }
  sim::SetSectorImageChecksum(image);
  return image;
}

inline EntryDefinition FamilyEntry(const std::string& family, std::vector<std::uint8_t> image,
                                   std::vector<std::string> versions = {"SV0009", kOldVersion},
                                   const std::string& flashNames = "SIMFLSH2,SIMFLASH") {
  EntryDefinition entry;
  entry.ctrlName = family;
  entry.flashNames = flashNames;
  entry.versionNames = std::move(versions);
  entry.newFwRever = kNewRevision;
  entry.sections[0].data = std::move(image);
  return entry;
}

// The progress line of a download of `bytes` (whole sectors, the last
// one zero-padded).
inline std::string Progress(std::size_t bytes, std::uint32_t perTransfer = 8) {
  return family_test::DownloadProgress(static_cast<std::uint32_t>((bytes + 511) / 512), perTransfer);
}

// Sector-protocol commands: a command block with its code, or a data phase
// naming it in LBA low.
inline bool IsBlockWrite(const sim::DecodedCommand& c, std::uint8_t code) {
  return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == 0x8F && c.ata.LbaLow() == 0xFF &&
         c.ata.LbaMid() == 0x34 && c.ata.LbaHigh() == 0x12 && c.dataToDevice.size() >= 3 &&
         c.dataToDevice[2] == code;
}
inline bool IsDataPhase(const sim::DecodedCommand& c, std::uint8_t command, std::uint8_t code) {
  return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == command && c.ata.LbaLow() == code &&
         c.ata.LbaMid() == 0x34 && c.ata.LbaHigh() == 0x12;
}

class SectorTest : public family_test::DriveTest<CPrivateCmd9343, sim::SectorFamilyPersonality> {
 public:
  SectorTest() : DriveTest("zf_sector_") {}

  // The drive runs an image of its family: version SV0100 on SIMFLASH.
  sim::Drive& AddDrive(const std::string& family, std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c = DriveOne(family, sim::Bus::kAta, std::move(transports));
    c.firmwareRevision = kOldRevision;
    sim::SectorImageRecipe running;
    running.family = family;
    running.version = kOldVersion;
    running.revision = kOldRevision;
    running.fill = 3;
    c.runningImage = sim::MakeSectorImage(running);
    return Plug(std::move(c), adjust);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t type, const char* name) { OpenDrive(kind, type, name, 0); }
  void Open(std::uint8_t kind, const std::string& family) { Open(kind, TypeOf(family), family.c_str()); }

  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint32_t mode = 0) {
    return ImageUpdate(image, mode, 0);
  }

  std::size_t Count(const std::function<bool(const sim::DecodedCommand&)>& match) const {
    return static_cast<std::size_t>(
        std::count_if(drive_->Commands().begin(), drive_->Commands().end(), match));
  }
  std::size_t Downloads() const {
    return Count([](const sim::DecodedCommand& c) {
      return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == 0x92;
    });
  }
};

}  // namespace sector_test
