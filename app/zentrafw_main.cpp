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
  const int result = proc.Start(argc, argv);
  platform::Shell("pause");
  return result == 0 ? 0 : 1;
}
