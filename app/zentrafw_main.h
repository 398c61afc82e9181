// The program's entry logic, shared by zentrafw and zentrafw-sim.
#pragma once

// Reads the whole command line first: help anywhere prints the usage text
// (exit 0); an option it does not know, or a missing option value, is
// refused with the usage text (exit 2) before any drive is opened or file
// written. Otherwise runs the whole job (banner, package source, drive
// selection, set-up, update, end of run), names what failed in one line on
// standard error, and waits for a key only when a person can press one
// (standard input interactive, no --no-pause, no interrupt). Interrupts are
// caught for the whole run. Returns the process exit code: 0 when the run
// succeeded or the usage text was asked for, 1 otherwise (also when the
// output could not be written), 2 for a command line not understood.
int RunZentrafw(int argc, char** argv);
