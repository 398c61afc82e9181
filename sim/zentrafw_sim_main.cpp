// zentrafw-sim: runs zentrafw against simulated drives.
#include <cstdio>

#include "sim/sim.h"

int main() {
  std::printf("zentrafw-sim: not yet available\n");
  return 1;
}
