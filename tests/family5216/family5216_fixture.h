// The DM5216 command set against simulated DM5216 and DM5216F drives.
#pragma once

#include <regex>

#include "controllers/cmd_5216.h"
#include "sim/families/family_5216.h"
#include "tests/support/flash_family_fixture.h"

namespace dm5216_test {

using flash_test::Captured;
using flash_test::EntryOptions;
using flash_test::FamilyEntry;
using flash_test::KindName;
using flash_test::TransportOf;

// Drives start at "V1.5.0.2" (later than 1.4: they take enciphered images);
// the images of the tests carry "V1.6.0.0" unless they say otherwise.
inline std::vector<std::uint8_t> PlainImage(std::size_t size, const std::string& family = "DM5216",
                                            const std::string& version = "V1.6.0.0", std::uint32_t fill = 7) {
  return sim::MakeCmfgImage(size, family, version, sim::kDefaultFlashIdText, fill);
}
inline std::vector<std::uint8_t> Enciphered(std::vector<std::uint8_t> image) {
  sim::EncipherDm5216Image(image);
  return image;
}

inline EntryOptions Entry5216(const std::string& family = "DM5216", std::uint8_t standardPath = 1) {
  EntryOptions o;
  o.family = family;
  o.standardPath = standardPath;
  o.versions = {"V1.4.0.0", "V1.5.0.2"};
  return o;
}

inline const char kPackageSuccess[] =
    "update progress:10%\rupdate progress:40%\rupdate progress:80%\rupdate progress:90%\rupdate "
    "progress:100%\n\n";
inline const char kIdentified[] = "update progress:10%\rupdate progress:40%";

// The vendor download messages carry the runtime error number, which the
// device layer does not set: compared as "errcode:N".
inline std::string MaskErrno(const std::string& text) {
  return std::regex_replace(text, std::regex("errcode:-?[0-9]+"), "errcode:N");
}

class Dm5216Test : public flash_test::FlashFamilyTest<CPrivateCmd5216, sim::Dm5216Personality> {
 protected:
  sim::Drive& AddDrive(std::set<sim::Transport> transports, const std::string& family = "DM5216",
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    return FlashFamilyTest::AddDrive(std::move(transports), family, adjust);
  }
  void SetVersion(const std::string& version) {
    Identify([&](sim::FlashIdentity& id) { id.version = version; });
  }
};

}  // namespace dm5216_test
