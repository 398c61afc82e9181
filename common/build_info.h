// What a program was built from: the project version, the commit, the build
// date and the pointer width, and the "--version" answer of every program.
#pragma once

#include <string>
#include <vector>

namespace buildinfo {

// The project version of CMakeLists.txt ("1.0.5").
const char* Version();
// The commit the sources were built from (12 hex digits, "-dirty" when
// tracked files differed from it), or "" when they were no git checkout.
const char* Commit();
// The build date, YYYY-MM-DD in UTC (SOURCE_DATE_EPOCH when it was set).
const char* Date();
// 32 or 64.
int PointerBits();

// True when "--version" stands among the arguments before a "--" (the
// arguments after one belong to another program, as in zentrafw-sim).
bool AsksForVersion(int argc, char** argv);

// The version block: "<program> <version>", then the commit ("unknown"
// outside a git checkout), the build date, the pointer width and the
// `extra` lines, one per line.
std::string VersionText(const char* program, const std::vector<std::string>& extra = {});

// Writes VersionText to standard output. Returns the exit code: 0, or 1
// when the text could not be written (a full disk, a closed pipe).
int PrintVersion(const char* program, const std::vector<std::string>& extra = {});

}  // namespace buildinfo
