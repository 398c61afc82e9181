#include "controllers/command_set_factory.h"

#include "controllers/cmd_1079.h"
#include "controllers/cmd_1102f.h"
#include "controllers/cmd_1120.h"
#include "controllers/cmd_1202.h"
#include "controllers/cmd_5216.h"
#include "controllers/cmd_5220.h"
#include "controllers/cmd_9343.h"

CPrivateCmd* CreateCommandSet(std::uint32_t controllerType) {
  switch (controllerType) {
    // The families register here as they land:
    // 1, 2, 6 CPrivateCmd1120; 4 CPrivateCmd1079; 7, 8, 9 CPrivateCmd9343;
    // 10, 12 CPrivateCmd5216; 13 CPrivateCMD5220; 14, 15, 16 CPrivateCMD1202;
    // 17 CPrivateCmd1102_F.
    case 1:
    case 2:
    case 6:
      return new CPrivateCmd1120();
    case 4:
      return new CPrivateCmd1079();
    case 7:
    case 8:
    case 9:
      return new CPrivateCmd9343();
    case 10:
    case 12:
      return new CPrivateCmd5216();
    case 13:
      return new CPrivateCMD5220();
    case 14:
    case 15:
    case 16:
      // commitOption keeps its default of 1; the run overwrites it with its
      // own option for these types.
      return new CPrivateCMD1202();
    case 17:
      return new CPrivateCmd1102_F();
    default:
      return nullptr;
  }
}
