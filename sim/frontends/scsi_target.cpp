#include "sim/frontends/scsi_target.h"

namespace sim {

std::unique_ptr<ServedFrontend> StartScsiTargetFrontend(Simulator& /*simulator*/,
                                                        std::vector<Drive*> /*drives*/, std::string* error) {
  if (error) *error = "serving SCSI drives is not built";
  return nullptr;
}

}  // namespace sim
