// A simulated DL1079 drive opened for the command set, packages built in
// memory and written to a private directory, and console capture.
#pragma once

#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_1079.h"
#include "package/package_format.h"
#include "sim/families/family_1079.h"
#include "tests/support/family_fixture.h"

namespace dl1079_test {

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

// What the default simulated drive reports.
inline constexpr char kRevision[] = "DL79R100";
inline constexpr char kVersion[] = "V1.27.00";
inline constexpr char kFwName[] = "DL79-TLC-B27A";
inline constexpr char kFlashIdText[] = "983C98B376F2";
inline constexpr std::uint8_t kChips = 8;  // CH 2 x CE 4
inline constexpr char kNewRevision[] = "DL79R200";
inline constexpr char kNewVersion[] = "V1.28.00";
inline constexpr std::size_t kImageSize = 200 * 1024;  // four chunks of the default size

// The progress of an update the drive finishes after two busy polls.
inline const char kProgressDone[] = "\rupdate progress: 8%\rupdate progress: 16%\rupdate progress: 100%\n";

inline std::vector<std::uint8_t> FamilyImage(std::size_t size = kImageSize, const char* version = kNewVersion,
                                             std::uint32_t fill = 7) {
  return sim::MakeDl1079Image(size, version, fill);
}

// A PHY parameter block: "YHPS", filler, byte 511 completing the byte sum.
inline std::vector<std::uint8_t> PhyBlock(std::uint8_t step = 3) {
  std::vector<std::uint8_t> block(512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * step + 1);
  block[0] = 'Y', block[1] = 'H', block[2] = 'P', block[3] = 'S';
  block[511] = ByteSumComplement(block.data(), 511);
  return block;
}

// One package entry of the family fitting the default drive.
inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image = FamilyImage(), bool withPhy = true) {
  EntryDefinition entry;
  entry.ctrlName = "DL1079";
  entry.flashNames = "DL79-QLC-B17A,DL79-TLC-B27A";
  entry.flashIdText = kFlashIdText;
  entry.versionNames = {"V1.26.00", "v1.27.00"};
  entry.chipCount = kChips;
  entry.newFwRever = kNewRevision;
  entry.targetVersion = kNewVersion;
  entry.sections[0].data = std::move(image);
  if (withPhy) {
    entry.hasPhy = 1;
    entry.sections[1].data = PhyBlock();
  }
  return entry;
}

// The zero-padded sectors the drive receives for `image`.
inline std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> image) {
  image.resize((image.size() + 511) / 512 * 512, 0);
  return image;
}

// errno after a failed drive command depends on the C library; the
// family's lines ("errcode=%d.") are compared with its value replaced.
inline std::string WithoutErrno(const std::string& text) {
  static const std::regex kCode("errcode=-?[0-9]+\\.");
  return std::regex_replace(text, kCode, "errcode=E.");
}

class Dl1079Test : public family_test::DriveTest<CPrivateCmd1079, sim::Dl1079Personality> {
 protected:
  Dl1079Test() : DriveTest("zf_dl1079_") {}

  // Drive 1 of the family, reachable through `transports`.
  sim::Drive& AddDrive(std::set<sim::Transport> transports = {sim::Transport::kAta, sim::Transport::kSat},
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c = DriveOne("DL1079", sim::Bus::kAta, std::move(transports));
    c.firmwareRevision = kRevision;
    c.runningImage = std::vector<std::uint8_t>(4096, 0xEE);
    return Plug(std::move(c), adjust);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind) { OpenDrive(kind, 4, "DL1079", 0); }

  std::string Comparable(std::string out) const override { return WithoutErrno(out); }
  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint32_t mode = 0) {
    return ImageUpdate(image, mode, 0);
  }

 public:
  // A fault (ATA abort) on the nth command `command` with `features`.
  int FailCommand(std::uint8_t command, std::uint16_t features, std::uint32_t nth = 1) {
    sim::Fault f;
    f.ataCommand = command;
    f.features = features;
    f.nth = nth;
    f.ataError = sim::kAtaErrorAbort;
    return sim_.AddFault(f);
  }
};

}  // namespace dl1079_test
