#include "app/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings.h"

namespace {

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "-help" || arg == "/?"; }

bool LooksLikeOption(std::string_view arg, bool slashOptions) {
  return arg.size() > 1 && (arg[0] == '-' || (slashOptions && arg[0] == '/'));
}

// "-5": a negative number, the value of "-t", not an option.
bool IsNegativeNumber(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// A plain whole number: an optional sign and decimal digits only.
bool IsPlainWholeNumber(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "-t" reads its number as the runtime's integer conversion does (a leading
// number, 0 for text), kept within int, and says so when the text was more
// than a plain number; at most kMaxCountdownSeconds.
void ReadWait(const char* text, CommandLine* out) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  out->waitSeconds = static_cast<std::int32_t>(value);
  out->waitGiven = true;
  if (!IsPlainWholeNumber(text))
    out->warnings.push_back(std::string("Warning: -t ") + text + " read as " + std::to_string(value) +
                            " seconds.");
  // A countdown of days (or of INT_MAX seconds) only floods the console.
  if (out->waitSeconds > kMaxCountdownSeconds) {
    out->warnings.push_back("Warning: -t is limited to " + std::to_string(kMaxCountdownSeconds) +
                            " seconds.");
    out->waitSeconds = kMaxCountdownSeconds;
  }
}

CommandLine UsageError(std::string problem) {
  CommandLine out;
  out.kind = CommandLine::Kind::kUsageError;
  out.problem = std::move(problem);
  return out;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv, bool slashOptions) {
  CommandLine out;
  // Help wins wherever it stands, the program path included.
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    if (IsHelp(argv[i])) {
      out.kind = CommandLine::Kind::kHelp;
      return out;
    }
  }
  int places = 0;  // the drive and package places taken so far
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    const std::string_view arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // "--disk=1" and "--disk 1" alike.
    std::string_view name = arg;
    const char* inlineValue = nullptr;
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      name = arg.substr(0, arg.find('='));
      inlineValue = argv[i] + name.size() + 1;
    }
    if (name == "--disk" || name == "--package") {
      const char* value = inlineValue ? inlineValue : next;
      if (!value || !*value) return UsageError("option " + std::string(name) + " needs a value");
      if (!inlineValue) ++i;
      (name == "--disk" ? out.disk : out.package) = value;
      continue;
    }
    if (inlineValue) return UsageError("unknown option: " + std::string(arg));
    if (arg == "-v") {
      out.showVersions = true;
    } else if (arg == "-dbg") {
      out.debug = true;
    } else if (arg == "--list") {
      out.list = true;
    } else if (arg == "--no-pause") {
      out.noPause = true;
    } else if (arg == "-t") {
      // The next argument is the number unless it is an option itself:
      // "-t -v" still shows the versions instead of updating.
      if (next && (!LooksLikeOption(next, slashOptions) || IsNegativeNumber(next))) {
        ReadWait(next, &out);
        ++i;
      } else {
        out.warnings.push_back("Warning: -t without a number: no countdown.");
      }
    } else if (LooksLikeOption(arg, slashOptions)) {
      return UsageError("unknown option: " + std::string(arg));
    } else if (places < 2) {
      ++places;  // a placeholder: the drive and the package are chosen by the program
    } else {
      return UsageError("unexpected argument: " + std::string(arg));
    }
  }
  return out;
}

void PrintUsageText(std::FILE* stream) {
  std::fprintf(stream,
               "Usage: zentrafw [drive] [package] [options]\n"
               "  Updates the firmware of the one disk drive whose model contains \"%s\",\n"
               "  from the package built into this program, or else from the one .pkg file\n"
               "  next to it. The drive and package places are not read (\"1 firmware.pkg\" may\n"
               "  stand there); choose explicitly with --disk and --package.\n"
               "Options, anywhere on the command line:\n"
               "  -v              show the firmware revision and version; no update\n"
               "  -dbg            verbose output\n"
               "  -t N            count down N seconds after a successful update (at most %d)\n"
               "  --disk N        update PHYSICALDRIVEN of the drive listing (on Linux also a\n"
               "                  /dev node); refused unless its model matches\n"
               "  --package FILE  use FILE instead of the built-in package or the one beside\n"
               "                  the program\n"
               "  --list          list the drives and the package, then exit; nothing is written\n"
               "  --no-pause      never wait for a key at the end (there is no wait either when\n"
               "                  standard input is not a terminal)\n"
               "  -h, --help      this text\n"
               "Examples:\n"
               "  zentrafw                                  update the matching drive\n"
               "  zentrafw --list                           show what would be updated\n"
               "  zentrafw -v                               show the versions, no update\n"
               "  zentrafw --disk 1 --package fw.pkg -t 30  update PHYSICALDRIVE1 from fw.pkg\n"
               "Exit codes: 0 success, 1 failure, 2 wrong command line.\n",
               settings::kTargetModel, static_cast<int>(kMaxCountdownSeconds));
}
