/*
 * Maps a controller type to a new command-set object owned by the caller; several types share one
 * class, and a type that no family serves gives null.
 */
#include "controllers/command_set_factory.h"

#include "controllers/cmd_1079.h"
#include "controllers/cmd_1102f.h"
#include "controllers/cmd_1120.h"
#include "controllers/cmd_1202.h"
#include "controllers/cmd_5216.h"
#include "controllers/cmd_5220.h"
#include "controllers/cmd_9343.h"
#include "device/controller_traits.h"

CPrivateCmd* CreateCommandSet(std::uint32_t controllerType) {
  switch (controllerType) {
    case ctrl::kDM1120:
    case ctrl::kDM1160:
    case ctrl::kDM2263:
      return new CPrivateCmd1120();
    case ctrl::kDL1079:
      return new CPrivateCmd1079();
    // The one class reads drive->controllerType to tell these three apart for its markers, field
    // offsets and authorization.
    case ctrl::kDI9343:
    case ctrl::kVUZ0902:
    case ctrl::kZO1102:
      return new CPrivateCmd9343();
    case ctrl::kDM5216:
    case ctrl::kDM5216F:
      return new CPrivateCmd5216();
    case ctrl::kDA5220:
      return new CPrivateCMD5220();
    case ctrl::kTK1202:
    case ctrl::kTK1602:
    case ctrl::kDM1602:
      // commitOption keeps its default of 1; the run overwrites it with its
      // own option for these types.
      return new CPrivateCMD1202();
    case ctrl::kZO1102F:
      return new CPrivateCmd1102_F();
    default:
      return nullptr;
  }
}
