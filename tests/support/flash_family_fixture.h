// A simulated drive of the DA5220 or DM5216 families opened for a command
// set, packages built in memory and written to a private directory, and
// console capture. Shared by tests/family5220 and tests/family5216.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/families/family_5220.h"
#include "tests/support/family_fixture.h"

namespace flash_test {

using family_test::Captured;
using family_test::KindName;
using family_test::TransportOf;

inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "DM5216") return 10;
  if (family == "DM5216F") return 12;
  return 13;
}

// One package entry of these families around `image`.
struct EntryOptions {
  std::string family = "DA5220";
  std::uint8_t standardPath = 1;
  std::vector<std::string> versions = {"V1.9.0.0", "V2.0.0.1"};
  std::string flashNames2 = "SIMNAND-A19,SIMNAND-B47R-TLC";
  std::string flashIdText = sim::kDefaultFlashIdText;
  std::uint8_t chipCount = 8;
  bool wideVersionNames = false;
  std::uint8_t twoStage = 0;
  std::uint8_t secondStageDelay = 0;
};

inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, const EntryOptions& o = {}) {
  EntryDefinition entry;
  entry.ctrlName = o.family;
  entry.flashNames = "unused-by-these-families";
  entry.flashNames2 = o.flashNames2;
  entry.flashIdText = o.flashIdText;
  entry.chipCount = o.chipCount;
  entry.versionNames = o.versions;
  entry.wideVersionNames = o.wideVersionNames;
  entry.standardPath = o.standardPath;
  entry.twoStage = o.twoStage;
  entry.secondStageDelay = o.secondStageDelay;
  entry.sections[0].data = std::move(image);
  return entry;
}

// `Command` is the command-set class, `DrivePersonality` the simulated
// drive's.
template <typename Command, typename DrivePersonality>
class FlashFamilyTest : public family_test::DriveTest<Command, DrivePersonality> {
 protected:
  FlashFamilyTest() : family_test::DriveTest<Command, DrivePersonality>("zf_flash_") {}

  // Drive 1 of `family`, reachable through `transports`.
  sim::Drive& AddDrive(std::set<sim::Transport> transports, const std::string& family,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c = this->DriveOne(family, sim::Bus::kNvme, std::move(transports));
    c.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    return this->Plug(std::move(c), adjust);
  }
  DrivePersonality& Drive() { return this->Personality(); }
  // Changes the drive's identity through a copy of the current one.
  void Identify(const std::function<void(sim::FlashIdentity&)>& change) {
    sim::FlashIdentity id = Drive().Identity();
    change(id);
    Drive().SetIdentity(*this->drive_, id);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, const std::string& controllerName) {
    this->OpenDrive(kind, TypeOf(controllerName), controllerName, 3);
  }

  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint8_t flag,
                           std::uint32_t mode = 0) {
    return this->ImageUpdate(image, mode, flag);
  }
  void AddFault(const std::string& text) {
    std::string error;
    ASSERT_TRUE(this->sim_.AddFault(text, &error)) << error;
  }

  // Lengths of the code writes (request 20h) the drive took, and whether
  // each named address 0.
  std::vector<std::size_t> CodeWriteLengths() {
    std::vector<std::size_t> lengths;
    for (const sim::CodeWriteRecord& w : Drive().CodeWrites()) {
      EXPECT_EQ(w.address, 0u);
      lengths.push_back(w.data.size());
    }
    return lengths;
  }
  // Requests of one code the drive took (request / response exchange).
  std::vector<sim::VendorRequestRecord> Requests(std::uint8_t code) {
    std::vector<sim::VendorRequestRecord> found;
    for (const sim::VendorRequestRecord& r : Drive().Requests())
      if (r.code == code) found.push_back(r);
    return found;
  }
};

}  // namespace flash_test
