// zentrapkg: the firmware package tool (build, list, verify, extract).
#include "common/build_info.h"
#include "tools/pkgtool.h"

int main(int argc, char** argv) {
  if (buildinfo::AsksForVersion(argc, argv)) return buildinfo::PrintVersion("zentrapkg");
  return pkgtool::ZentrapkgMain(argc, argv);
}
