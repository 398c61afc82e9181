#include "controllers/command_set.h"

// The base class only defines the interface: the run never creates a plain
// CPrivateCmd.
int CPrivateCmd::UpdateFromImage(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t, std::uint8_t) {
  return 0;
}
int CPrivateCmd::UpdateFromPackage(const char*, std::uint32_t) { return 0; }
char* CPrivateCmd::GetFwRevision() { return nullptr; }
char* CPrivateCmd::GetFwVersion() { return nullptr; }
