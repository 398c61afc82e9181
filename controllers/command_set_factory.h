// Which command-set class serves which controller type.
#pragma once

#include <cstdint>

#include "controllers/command_set.h"

// A new command set for `controllerType` (owned by the caller), or null
// when no family serves that type.
CPrivateCmd* CreateCommandSet(std::uint32_t controllerType);
