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

constexpr char kDeviceIdQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "DeviceID\"";
constexpr char kModelQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "Model\"";
constexpr char kDrivePrefix[] = "\\\\.\\PHYSICALDRIVE";  // \\.\PHYSICALDRIVE
static_assert(sizeof kDrivePrefix - 1 == 17);
constexpr int kLineSize = 4096;

std::FILE* g_selectionInput = nullptr;

// Each line of the query's output, as the pipe delivers it.
template <typename OnLine>
void ReadQuery(const char* commandLine, OnLine onLine) {
  std::unique_ptr<platform::LineReader> reader = platform::PipeOpen(commandLine);
  if (!reader) return;
  char line[kLineSize];
  while (reader->ReadLine(line, sizeof line)) onLine(line);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void SetSelectionInput(std::FILE* input) { g_selectionInput = input; }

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
    if (n > 0) driveIds.emplace_back(digits, n);
  });
  ReadQuery(kModelQuery, [&](const char* line) {
    std::string model = line;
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
  for (std::size_t i = 0; i < pairs; ++i) {
    LogPrintf("[%d] PHYSICALDRIVE%s - Model: %s\n", static_cast<int>(i), driveIds[i].c_str(),
              models[i].c_str());
    if (Lower(models[i]).find(target) != std::string::npos) matches.push_back(driveIds[i]);
  }
  LogPrintf("\n%s\n", rule.c_str());
  LogPrintf("Target Model: %s\n", settings::kTargetModel);
  LogPrintf("%s\n", rule.c_str());

  std::string chosen;
  if (matches.empty()) {
    LogPrintf("ERROR: No disk drive matching '%s' found!\n", settings::kTargetModel);
    return -1;
  }
  if (matches.size() == 1) {
    chosen = matches.front();
    LogPrintf("Found 1 matching disk, auto-selecting PHYSICALDRIVE%s\n", chosen.c_str());
  } else {
    const int count = static_cast<int>(matches.size());
    LogPrintf("Found %d matching disks:\n", count);
    for (int j = 0; j < count; ++j) LogPrintf("  [%d] PHYSICALDRIVE%s\n", j, matches[j].c_str());
    LogPrintf("Please enter the index [0-%d]: ", count - 1);
    std::fflush(stdout);  // the prompt has no line end
    int index = -1;
    if (std::fscanf(g_selectionInput ? g_selectionInput : stdin, "%d", &index) != 1 || index < 0 ||
        index >= count) {
      LogPrintf("Invalid selection!\n");
      return -1;
    }
    chosen = matches[static_cast<std::size_t>(index)];
    LogPrintf("Selected: PHYSICALDRIVE%s\n", chosen.c_str());
  }
  // A drive number of more than 127 digits is no drive number.
  std::memset(driveId, 0, sizeof driveId);
  std::strncpy(driveId, chosen.c_str(), sizeof driveId - 1);
  return 0;
}
