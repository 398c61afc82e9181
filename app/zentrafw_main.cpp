#include "app/zentrafw_main.h"

#include <cstring>

#include "app/fw_update_proc.h"
#include "platform/platform.h"

int RunZentrafw(int argc, char** argv) {
  FwUpdateProc proc;
  // "-h" anywhere, the program path included, shows the usage text only.
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    if (std::strcmp(argv[i], "-h") == 0) {
      FwUpdateProc::PrintUsage();
      return 0;
    }
  }
  const RunInterruptScope interrupts;
  const int result = proc.Start(argc, argv);
  // An interrupted run ends at once: waiting for a key would keep a
  // terminated program alive.
  if (!RunInterrupted()) platform::Shell("pause");
  return result == 0 ? 0 : 1;
}
