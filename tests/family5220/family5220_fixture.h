// The DA5220 command set against a simulated DA5220 drive.
#pragma once

#include "controllers/cmd_5220.h"
#include "tests/support/flash_family_fixture.h"

namespace da5220_test {

using flash_test::Captured;
using flash_test::EntryOptions;
using flash_test::FamilyEntry;
using flash_test::KindName;
using flash_test::TransportOf;

// The drive starts at "V2.0.0.1"; the images of the tests carry "V2.1.0.0"
// unless they say otherwise.
inline std::vector<std::uint8_t> Image(std::size_t size, const std::string& version = "V2.1.0.0",
                                       std::uint32_t fill = 7,
                                       const std::string& idText = sim::kDefaultFlashIdText) {
  return sim::MakeCmfgImage(size, "DA5220", version, idText, fill);
}

inline const char kPackageSuccess[] =
    "update progress:10%\rupdate progress:40%\rupdate progress:80%\rupdate progress:100%\n";
// Progress up to the entry selection.
inline const char kIdentified[] = "update progress:10%\rupdate progress:40%";

class Da5220Test : public flash_test::FlashFamilyTest<CPrivateCMD5220, sim::Da5220Personality> {
 protected:
  sim::Drive& AddDrive(std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    return FlashFamilyTest::AddDrive(std::move(transports), "DA5220", adjust);
  }
  void Open(std::uint8_t kind) { FlashFamilyTest::Open(kind, "DA5220"); }
};

}  // namespace da5220_test
