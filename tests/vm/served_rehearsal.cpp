// Writes what a served-drive case of scripts/vm-test.sh needs: the
// rehearsal's package (tests/faults/rehearsal.h), the image the drive runs
// before the update, and the drive as a zentrafw-sim --drive text, so that
// the same drive runs in-process on the host and served in the guest.
//
//   served_rehearsal <FAMILY> <standard|vendor> <directory> <image path in the drive text> [image bytes]
//     ->  <directory>/<FAMILY>.pkg, <directory>/running.bin, <directory>/drive,
//         <directory>/image.bin (the entry's image, for nvme-cli's download)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/faults/rehearsal.h"

namespace {

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <FAMILY> <standard|vendor> <directory> <image path> [image bytes]\n",
                 argv[0]);
    return 2;
  }
  const std::string family = argv[1], path = argv[2], dir = argv[3], imagePath = argv[4];
  rehearsal::Setup setup;
  setup.transports = {sim::Transport::kStorage};
  setup.vendorPath = path == "vendor";
  if (argc == 6) setup.imageBytes = std::strtoul(argv[5], nullptr, 10);
  const auto r = rehearsal::Make(family, setup);
  if (!r || (path != "vendor" && path != "standard")) {
    std::fprintf(stderr, "served_rehearsal: no %s rehearsal of %s on the storage interface\n", path.c_str(),
                 family.c_str());
    return 2;
  }
  const sim::DriveConfig& d = r->drive;
  // Only keys the rehearsal sets; everything else is the drive's default.
  const std::string drive =
      "model=" + d.model + ",serial=" + d.serial + ",fw=" + d.firmwareRevision + ",family=" + d.family +
      ",bus=nvme,transports=storage,number=" + std::to_string(d.number) + ",image=" + imagePath + "\n";
  if (!WriteFile(dir + "/" + family + ".pkg", r->package.data(), r->package.size()) ||
      !WriteFile(dir + "/running.bin", d.runningImage.data(), d.runningImage.size()) ||
      !WriteFile(dir + "/drive", drive.data(), drive.size()) ||
      !WriteFile(dir + "/image.bin", r->entry.sections[0].data.data(), r->entry.sections[0].data.size())) {
    std::fprintf(stderr, "served_rehearsal: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
