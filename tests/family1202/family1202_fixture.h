// A simulated TK1202-family drive opened for the command set, packages
// built in memory and written to a private directory, and console capture.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_1202.h"
#include "sim/families/family_1202.h"
#include "tests/support/family_fixture.h"

namespace tk1202_test {

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "TK1602") return 15;
  if (family == "DM1602") return 16;
  return 14;
}

// A firmware image of the family carrying its information block.
inline std::vector<std::uint8_t> FamilyImage(std::size_t size, const std::string& version,
                                             const std::string& family = "TK1202",
                                             const std::string& flashName = "SIMFLASH",
                                             std::uint32_t fill = 7) {
  return sim::MakeTk1202Image(size, sim::Tk1202InfoText(family, version, flashName, "TEST"),
                              sim::kZizedImageInfoOffset, fill);
}

// One package entry of the family around `image`.
inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, const std::string& family = "TK1202",
                                   std::uint8_t standardPath = 1,
                                   std::vector<std::string> versions = {"ZS00", "ZS01"},
                                   const std::string& flashNames = "SIMFLSH2,SIMFLASH") {
  EntryDefinition entry;
  entry.ctrlName = family;
  entry.flashNames = flashNames;
  entry.versionNames = std::move(versions);
  entry.targetVersion = "ZS03";
  entry.newFwRever = "ZS03";
  entry.standardPath = standardPath;
  entry.sections[0].data = std::move(image);
  return entry;
}

// The progress lines of a successful package update.
inline const char kPackageSuccess[] =
    "update progress:10%\rupdate progress:40%\rupdate progress:80%\rupdate progress:100%\n";

class Tk1202Test : public family_test::DriveTest<CPrivateCMD1202, sim::Tk1202Personality> {
 protected:
  Tk1202Test() : DriveTest("zf_tk1202_") {}

  // Drive 1 of `family`, reachable through `transports`.
  sim::Drive& AddDrive(std::set<sim::Transport> transports, const std::string& family = "TK1202",
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c = DriveOne(family, sim::Bus::kNvme, std::move(transports));
    c.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    return Plug(std::move(c), adjust);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t controllerType = 14, const char* controllerName = "TK1202") {
    OpenDrive(kind, controllerType, controllerName, 3);
  }

  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint8_t flag) {
    return ImageUpdate(image, 0, flag);
  }

  // Vendor exchange commands (C1h / C2h) carrying `code` in CDW14.
  std::vector<sim::DecodedCommand> Exchange(std::uint8_t opcode, std::uint8_t code) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : Received(opcode))
      if (c.Cdw(14) == (0x00123400u | code)) found.push_back(c);
    return found;
  }
};

}  // namespace tk1202_test
