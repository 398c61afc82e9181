// The update runs the drive-answer fuzzer drives: one per controller family
// and transport (and download path where a family has two), each a
// simulated drive 1 and a one-entry package that fits it, as the families'
// own end-to-end tests set them up.
#pragma once

#include <string>
#include <vector>

#include "package/package_builder.h"
#include "sim/sim.h"

namespace fuzz_update {

struct UpdateCase {
  std::string name;  // "<row>/<transport>[/<path>]"
  std::string row;   // the controller table row the run uses
  sim::DriveConfig drive;
  PackageDefinition package;
};

// Every case, in a fixed order (the fuzz input's first byte picks one).
std::vector<UpdateCase> MakeUpdateCases();

}  // namespace fuzz_update
