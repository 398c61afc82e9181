// Writes what an update rehearsal on a simulated drive needs: the package
// of the family (one entry, the family's image) and the image the drive runs
// before the update (tests/faults/rehearsal.h). Used by scripts/wine-test.sh
// to run the same update on the native ATA transport in the Linux, 32-bit
// and 64-bit Windows programs: DI9343 (sector protocol, ATA_PASS_THROUGH)
// and DM1120 (vendor channel, ATA_PASS_THROUGH_DIRECT); and by hand for any
// rehearsed family with zentrafw-sim --package.
//
//   make_rehearsal <DI9343|DM1120|DL1079|TK1202|DA5220|DM5216|DM1160> <directory>
//     ->  <directory>/<family>.pkg, <directory>/running.bin (the drive's
//         image before the update), <directory>/image.bin (the entry's)
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/faults/rehearsal.h"

namespace {

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <DI9343|DM1120|DL1079|TK1202|DA5220|DM5216|DM1160> <directory>\n", argv[0]);
    return 2;
  }
  const std::string family = argv[1], dir = argv[2];
  const bool nvme = family == "TK1202" || family == "DA5220" || family == "DM5216" || family == "DM1160";
  const sim::Transport transport = nvme ? sim::Transport::kStorage : sim::Transport::kAta;
  const auto r = rehearsal::Make(family, transport);
  if (!r) {
    std::fprintf(stderr, "make_rehearsal: no rehearsal for %s\n", family.c_str());
    return 2;
  }
  if (!WriteFile(dir + "/" + family + ".pkg", r->package)) {
    std::fprintf(stderr, "make_rehearsal: cannot write %s/%s.pkg\n", dir.c_str(), family.c_str());
    return 1;
  }
  if (!WriteFile(dir + "/running.bin", r->drive.runningImage) ||
      !WriteFile(dir + "/image.bin", r->entry.sections[0].data)) {
    std::fprintf(stderr, "make_rehearsal: cannot write %s/running.bin or image.bin\n", dir.c_str());
    return 1;
  }
  return 0;
}
