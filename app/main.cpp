#include "common/console.h"
#include "settings.h"

int main() {
  LogPrintf("%s\n", settings::kVersionLabel);
  return 0;
}
