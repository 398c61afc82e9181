// Writes what an update rehearsal on a simulated SATA drive needs: a package
// of the family (one entry, the family's image) and the image the drive runs
// before the update (its version named by the entry). Used by
// scripts/wine-test.sh to run the same update on the native ATA transport in
// the Linux, 32-bit and 64-bit Windows programs: DI9343 (sector protocol,
// ATA_PASS_THROUGH) and DM1120 (vendor channel, ATA_PASS_THROUGH_DIRECT).
//
//   make_rehearsal <DI9343|DM1120> <directory>  ->  <directory>/<family>.pkg,
//                                                   <directory>/running.bin
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "sim/vendor/family_1120.h"
#include "sim/vendor/family_9343.h"

namespace {

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

// DI9343: version SV0100 running, SV0200 in the package.
void SectorFamily(const std::string& family, EntryDefinition* entry, std::vector<std::uint8_t>* running) {
  sim::SectorImageRecipe now;
  now.family = family;
  now.version = "SV0100";
  now.revision = "SV010000";
  now.flashName = "SIMFLASH";
  now.fill = 3;
  sim::SectorImageRecipe next = now;
  next.version = "SV0200";
  next.revision = "XXXXXXXX";  // the procedure stamps the new revision
  next.fill = 9;
  entry->ctrlName = family;
  entry->flashNames = "SIMFLASH";
  entry->versionNames = {"SV0100"};
  entry->newFwRever = "SV020000";
  entry->sections[0].data = sim::MakeSectorImage(next);
  *running = sim::MakeSectorImage(now);
}

// DM1120: the simulated drive's own identity (firmware name, flash ID),
// V2.1.0.0 running, V2.2.0.0 in the package.
void Dm1120(EntryDefinition* entry, std::vector<std::uint8_t>* running) {
  const sim::Dm1120Identity identity;
  entry->ctrlName = "DM1120";
  entry->flashNames = identity.firmwareName;
  entry->flashIdText = "983C98B37672";
  entry->versionNames = {"V2.1.0.0"};
  entry->chipCount = 4;
  entry->targetVersion = "V2.2.0.0";
  entry->newFwRever = "NEWREV02";
  entry->sections[0].data = sim::MakeDm1120Image(70000, "DM1120", "V2.2.0.0", "NEWREV02", 7);
  *running = sim::MakeDm1120Image(6000, "DM1120", "V2.1.0.0", "OLDREV01", 3);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <DI9343|DM1120> <directory>\n", argv[0]);
    return 2;
  }
  const std::string family = argv[1], dir = argv[2];
  EntryDefinition entry;
  std::vector<std::uint8_t> running;
  if (family == "DM1120") {
    Dm1120(&entry, &running);
  } else if (family == "DI9343") {
    SectorFamily(family, &entry, &running);
  } else {
    std::fprintf(stderr, "make_rehearsal: no rehearsal for %s\n", family.c_str());
    return 2;
  }
  PackageDefinition definition;
  definition.entries = {entry};
  std::string error;
  if (!WritePackageFile(definition, dir + "/" + family + ".pkg", &error)) {
    std::fprintf(stderr, "make_rehearsal: %s\n", error.c_str());
    return 1;
  }
  if (!WriteFile(dir + "/running.bin", running)) {
    std::fprintf(stderr, "make_rehearsal: cannot write %s/running.bin\n", dir.c_str());
    return 1;
  }
  return 0;
}
