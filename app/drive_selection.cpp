// Target drive selection: the disk drives Windows reports, matched on the
// model this build is for.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "app/fw_update_proc.h"
#include "common/console.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

// Lists the DeviceID of every Win32_DiskDrive, one per output line; only lines holding
// kDrivePrefix give a drive number.
constexpr char kDeviceIdQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "DeviceID\"";
// The same class as kDeviceIdQuery, asking for Model instead; its lines are paired with the device
// IDs by position.
constexpr char kModelQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "Model\"";
constexpr char kDrivePrefix[] = "\\\\.\\PHYSICALDRIVE";  // \\.\PHYSICALDRIVE
// The digit scan starts exactly `sizeof kDrivePrefix - 1` characters after the hit, so the prefix
// must stay these 17 characters.
static_assert(sizeof kDrivePrefix - 1 == 17);
// One output line is read into a buffer of this size, which is handed to ReadLine.
constexpr int kLineSize = 4096;

// Null means the index prompt reads from stdin.
std::FILE* g_selectionInput = nullptr;
// -1 defers to the platform's check of standard input; 0 or 1 forces the answer.
int g_interactiveOverride = -1;

// Each line of the query's output, as the pipe delivers it.
template <typename OnLine>
void ReadQuery(const char* commandLine, OnLine onLine) {
  // When the pipe cannot be opened the query yields no lines, so its vector stays empty and no
  // drives are paired.
  std::unique_ptr<platform::LineReader> reader = platform::PipeOpen(commandLine);
  if (!reader) return;
  char line[kLineSize];
  while (reader->ReadLine(line, sizeof line)) onLine(line);
}

std::string Lower(std::string text) {
  // Goes through unsigned char because passing a negative char to tolower is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void SetSelectionInput(std::FILE* input) { g_selectionInput = input; }

void SetInteractiveOverride(int interactive) {
  // Any negative value becomes -1, zero stays 0, and any other value becomes 1 (5 gives 1).
  g_interactiveOverride = interactive < 0 ? -1 : interactive != 0;
}
bool InputIsInteractive() {
  return g_interactiveOverride >= 0 ? g_interactiveOverride != 0 : platform::StandardInputIsInteractive();
}

namespace {

// "--disk" as a drive number: its digits, or the number of a Linux device
// node; empty when it names no drive.
std::string DiskNumberFrom(const std::string& disk) {
  // All-digit text is returned unchanged and later compared as text with the listing's numbers, so
  // "01" is not the same as "1".
  if (!disk.empty() && disk.find_first_not_of("0123456789") == std::string::npos) return disk;
  // A leading '/' is taken as a device node; a negative number from the platform means no drive,
  // giving the empty result.
  if (!disk.empty() && disk[0] == '/') {
    const int number = platform::DiskNumberOfNode(disk.c_str());
    if (number >= 0) return std::to_string(number);
  }
  return {};
}

}  // namespace

// Runs both queries, pairs IDs with models, prints the listing, then picks a drive: --list stops
// there, --disk must name a matching drive, one match is taken as is, and several matches need an
// index typed at an interactive terminal.
int FwUpdateProc::SelectTargetDrive() {
  std::vector<std::string> driveIds;
  std::vector<std::string> models;
  std::vector<std::string> matches;

  ReadQuery(kDeviceIdQuery, [&](const char* line) {
    const char* hit = std::strstr(line, kDrivePrefix);
    if (!hit) return;
    const char* digits = hit + (sizeof kDrivePrefix - 1);
    std::size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(digits[n]))) ++n;
    // Only the digits directly after the prefix are kept, so "\\.\PHYSICALDRIVE12" gives "12"; a
    // prefix with no digits adds nothing.
    if (n > 0) driveIds.emplace_back(digits, n);
  });
  ReadQuery(kModelQuery, [&](const char* line) {
    std::string model = line;
    // Trailing CR, LF and spaces are cut, and blank lines are skipped.
    while (!model.empty() && (model.back() == '\r' || model.back() == '\n' || model.back() == ' '))
      model.pop_back();
    if (!model.empty()) models.push_back(model);
  });

  const std::string rule(69, '=');
  LogPrintf("\n%s\n", rule.c_str());
  LogPrintf("All Disk Drives:\n");
  LogPrintf("%s\n", rule.c_str());
  // Paired by position: both queries list the drives in the same order.
  const std::size_t pairs = driveIds.size() < models.size() ? driveIds.size() : models.size();
  const std::string target = Lower(settings::kTargetModel);
  std::vector<bool> matching(pairs, false);
  for (std::size_t i = 0; i < pairs; ++i) {
    // A case-insensitive substring match: target "abc" matches the model "XY ABC 512".
    matching[i] = Lower(models[i]).find(target) != std::string::npos;
    // The listing marks the drives an update would consider.
    LogPrintf("[%d] PHYSICALDRIVE%s - Model: %s%s\n", static_cast<int>(i), driveIds[i].c_str(),
              models[i].c_str(), options.list && matching[i] ? "   <== target model" : "");
    if (matching[i]) matches.push_back(driveIds[i]);
  }
  if (pairs == 0) {
    const std::string uncounted = platform::kUncountedDisks;
    // The platform's note on disks it does not count is added after "; " only when it is not
    // empty.
    LogPrintf("(no SATA or NVMe disk found%s%s)\n", uncounted.empty() ? "" : "; ", uncounted.c_str());
  }
  LogPrintf("\n%s\n", rule.c_str());
  LogPrintf("Target Model: %s\n", settings::kTargetModel);
  LogPrintf("%s\n", rule.c_str());

  std::string chosen;
  // --list ends here with 0 whatever the match count, before --disk is looked at.
  if (options.list) {
    LogPrintf("%d matching disk%s; nothing is updated with --list.\n", static_cast<int>(matches.size()),
              matches.size() == 1 ? "" : "s");
    return 0;
  }
  if (!options.disk.empty()) {
    // The person named the drive: that one, if it is a target drive.
    const std::string number = DiskNumberFrom(options.disk);
    // `pairs` marks "not found"; with an empty number the loop does not run, and if several IDs
    // were equal the last one would win.
    std::size_t at = pairs;
    for (std::size_t i = 0; i < pairs && !number.empty(); ++i)
      if (driveIds[i] == number) at = i;
    if (at == pairs) {
      NoteFailure("--disk " + options.disk + " names no drive of the listing");
      ErrorLine("ERROR: --disk " + options.disk + " names no drive of the listing; nothing was written.");
      return -1;
    }
    // A drive named with --disk is still refused unless its model matches the target.
    if (!matching[at]) {
      NoteFailure("PHYSICALDRIVE" + number + " is not a " + settings::kTargetModel + " drive");
      ErrorLine("ERROR: PHYSICALDRIVE" + number + " (model: " + models[at] + ") is not a '" +
                settings::kTargetModel + "' drive; nothing was written.");
      return -1;
    }
    chosen = number;
    LogPrintf("Selected with --disk: PHYSICALDRIVE%s\n", chosen.c_str());
  } else if (matches.empty()) {
    LogPrintf("ERROR: No disk drive matching '%s' found!\n", settings::kTargetModel);
    NoteFailure(std::string("no disk drive matching '") + settings::kTargetModel + "' found");
    return -1;
  } else if (matches.size() == 1) {
    chosen = matches.front();
    LogPrintf("Found 1 matching disk, auto-selecting PHYSICALDRIVE%s\n", chosen.c_str());
  } else if (!InputIsInteractive()) {
    // Nobody can answer the prompt: guessing a drive is no option.
    std::string names;
    // Builds, for example, "PHYSICALDRIVE1, PHYSICALDRIVE3".
    for (const std::string& id : matches) names += (names.empty() ? "PHYSICALDRIVE" : ", PHYSICALDRIVE") + id;
    NoteFailure(std::to_string(matches.size()) + " matching disks and nobody at the keyboard to choose");
    ErrorLine("ERROR: " + std::to_string(matches.size()) + " disks match '" + settings::kTargetModel + "' (" +
              names + ") and standard input is no terminal: choose one with --disk N; nothing was written.");
    return -1;
  } else {
    const int count = static_cast<int>(matches.size());
    LogPrintf("Found %d matching disks:\n", count);
    for (int j = 0; j < count; ++j) LogPrintf("  [%d] PHYSICALDRIVE%s\n", j, matches[j].c_str());
    LogPrintf("Please enter the index [0-%d]: ", count - 1);
    std::fflush(stdout);  // the prompt has no line end
    int index = -1;
    // The index is a position in `matches`, not a drive number: with matches {"1","3"}, typing 1
    // selects PHYSICALDRIVE3. Text that is not a number, end of input, or an index outside
    // 0..count-1 all fail.
    if (std::fscanf(g_selectionInput ? g_selectionInput : stdin, "%d", &index) != 1 || index < 0 ||
        index >= count) {
      LogPrintf("Invalid selection!\n");
      NoteFailure("no valid drive index was entered");
      return -1;
    }
    chosen = matches[static_cast<std::size_t>(index)];
    LogPrintf("Selected: PHYSICALDRIVE%s\n", chosen.c_str());
  }
  // A drive number of more than 127 digits is no drive number.
  std::memset(driveId, 0, sizeof driveId);
  // Because of the memset and the size-1 limit, driveId always ends with a terminator.
  std::strncpy(driveId, chosen.c_str(), sizeof driveId - 1);
  return 0;
}
