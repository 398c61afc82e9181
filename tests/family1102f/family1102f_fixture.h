// A simulated ZO1102_F drive opened for the command set, packages built in
// memory and written to a private directory, and console capture.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_1102f.h"
#include "sim/families/family_1102f.h"
#include "tests/support/family_fixture.h"

namespace zo1102f_test {

inline constexpr char kOldRevision[] = "ZF010000";
inline constexpr char kNewRevision[] = "ZF020000";
inline constexpr char kOldVersion[] = "ZF01.00.00";
inline constexpr char kNewVersion[] = "ZF02.00.00";

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

// A package image of the family: correct header, and a checksum byte that
// the procedure has to fix (the byte before it is a marker it must keep).
inline std::vector<std::uint8_t> PackageImage(std::size_t size, const std::string& version = kNewVersion,
                                              std::uint32_t fill = 9) {
  std::vector<std::uint8_t> image = sim::MakeZo1102fImage(size, version, fill);
  image[size - 2] = 0xA5;
  image[size - 1] = static_cast<std::uint8_t>(image[size - 1] + 1);  // wrong on purpose
  return image;
}
// What the drive must receive for it: the same bytes, checksum byte fixed.
inline std::vector<std::uint8_t> Fixed(std::vector<std::uint8_t> image) {
  if (image.empty()) return image;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0x100 - sum);
  return image;
}

inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, std::uint8_t activate = 0,
                                   std::vector<std::string> versions = {"ZF00.09.00", kOldVersion},
                                   const std::string& flashNames = "SIMFW000,SIMFW001") {
  EntryDefinition entry;
  entry.ctrlName = "ZO1102_F";
  entry.flashNames = flashNames;
  // The running versions are up to 12 characters: 16-character slots.
  entry.wideVersionNames = true;
  entry.versionNames = std::move(versions);
  entry.newFwRever = kNewRevision;
  entry.activateAfterUpdate = activate;
  entry.sections[0].data = std::move(image);
  return entry;
}

// The progress line of a download of `blocks` sectors.
inline std::string Progress(std::uint32_t blocks, std::uint32_t perTransfer = 8) {
  return family_test::DownloadProgress(blocks, perTransfer);
}

// One DOWNLOAD MICROCODE transfer as the drive received it.
struct Transfer {
  std::uint32_t blocks;
  std::uint32_t offset;
  bool operator==(const Transfer&) const = default;
};
inline void PrintTo(const Transfer& t, std::ostream* os) { *os << "{" << t.blocks << "@" << t.offset << "}"; }

class Zo1102fTest : public family_test::DriveTest<CPrivateCmd1102_F, sim::Zo1102fPersonality> {
 public:
  Zo1102fTest() : DriveTest("zf_zo1102f_") {}

  sim::Drive& AddDrive(std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c = DriveOne("ZO1102_F", sim::Bus::kAta, std::move(transports));
    c.firmwareRevision = kOldRevision;
    c.runningImage = sim::MakeZo1102fImage(6000, kOldVersion, 3);
    return Plug(std::move(c), adjust);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind) { OpenDrive(kind, 17, "ZO1102_F", 0); }

  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint32_t mode = 0) {
    return ImageUpdate(image, mode, 0);
  }

  // ATA commands the drive carried out or refused, by command code.
  std::vector<sim::DecodedCommand> Ata(std::uint8_t command) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : drive_->Commands())
      if (c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == command) found.push_back(c);
    return found;
  }
  std::vector<Transfer> Transfers() const {
    std::vector<Transfer> found;
    for (const sim::DecodedCommand& c : Ata(0x92)) {
      EXPECT_EQ(c.ata.features & 0xFF, 0x03);
      found.push_back({static_cast<std::uint32_t>((c.ata.count & 0xFF) | ((c.ata.lba & 0xFF) << 8)),
                       static_cast<std::uint32_t>((c.ata.lba >> 8) & 0xFFFF)});
    }
    return found;
  }
};

}  // namespace zo1102f_test
