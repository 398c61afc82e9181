// The program's entry logic, shared by zentrafw and zentrafw-sim.
#pragma once

// Scans the arguments for "-h" (usage text only), otherwise runs the whole
// job (banner, package source, drive selection, set-up, update, end of run)
// and then the console's "pause" (skipped after an interrupt). Interrupts
// are caught for the whole run. Returns the process exit code: 0 when the
// run succeeded or the usage text was asked for, 1 otherwise.
int RunZentrafw(int argc, char** argv);
