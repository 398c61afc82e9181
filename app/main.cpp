#include "app/embedded_package_info.h"
#include "app/zentrafw_main.h"
#include "common/build_info.h"

int main(int argc, char** argv) {
  // Answered before anything else reads the command line: asking for the
  // version never touches a drive.
  if (buildinfo::AsksForVersion(argc, argv))
    return buildinfo::PrintVersion("zentrafw", {EmbeddedPackageLine()});
  return RunZentrafw(argc, argv);
}
