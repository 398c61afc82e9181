// The updater's command line: what it asks for, read before anything is
// opened or written. A command line that is not understood never leads to an
// update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Longest countdown "-t" asks for; larger values are cut to it.
inline constexpr std::int32_t kMaxCountdownSeconds = 3600;

struct CommandLine {
  enum class Kind {
    kRun,         // an update run (or a version query, or the listing)
    kHelp,        // the usage text only
    kUsageError,  // `problem` says what is wrong; the usage text follows
  };
  Kind kind = Kind::kRun;
  std::string problem;

  bool showVersions = false;  // -v
  bool debug = false;         // -dbg
  bool waitGiven = false;     // -t with a value
  std::int32_t waitSeconds = 0;
  // The lines -t adds to the run's output ("Warning: ..."), in order.
  std::vector<std::string> warnings;
  std::string disk;      // --disk N (a drive number, or a /dev node on Linux)
  std::string package;   // --package FILE
  bool list = false;     // --list
  bool noPause = false;  // --no-pause
};

// Reads argv[1..argc-1]. argv[1] and argv[2] are the drive and package
// places unless they start as an option does; every other argument must be
// an option. `slashOptions`: "/x" is an option too (Windows).
CommandLine ParseCommandLine(int argc, char** argv, bool slashOptions);

// The usage text.
void PrintUsageText(std::FILE* stream);
