// libFuzzer target: what a test harness hands the tool in files and texts.
// The first input byte chooses the reader, the rest is its input:
//   even: the restart file ("xepRestartFile.json") as ParseRestartFile reads
//         it, then the log file names the run would build from it;
//   odd:  the harness's configuration path text (wide characters: see
//         kWideEscape) split into the paths the set-up looks through.
#include <cstdint>
#include <string>
#include <vector>

#include "common/cmp_client.h"
#include "common/log_mgr.h"

namespace {

std::size_t sink;
// In the path text, FFh and the two bytes after it give one wide character
// (little-endian); every other byte is the character of that code.
constexpr std::uint8_t kWideEscape = 0xFF;

void RestartFile(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  RestartRecord record;
  record.logDirectory = "untouched";
  const int code = ParseRestartFile(content, &record);
  if (code != CxepLogMgr::kOk) {
    if (code != CxepLogMgr::kErrJsonParse || record.logDirectory != "untouched") __builtin_trap();
    return;
  }
  const std::string name = record.logDirectory + record.logTime + "_" + record.logAddress + "_log.txt";
  sink += name.size();
}

void ConfigPaths(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kWideEscape && i + 2 < size) {
      text += static_cast<wchar_t>(static_cast<std::uint16_t>(data[i + 1] | data[i + 2] << 8));
      i += 2;
    } else {
      text += static_cast<wchar_t>(data[i]);
    }
  }
  const std::vector<std::string> paths = SplitConfigPaths(text);
  std::size_t total = 0;
  for (const std::string& p : paths) {
    if (p.empty() || p.find(';') != std::string::npos) __builtin_trap();  // parts only, none empty
    for (unsigned char c : p)
      if (c == 0 || c >= 0x80) __builtin_trap();  // narrow text is ASCII without NUL
    total += p.size() + 1;
  }
  if (total > text.size() + 1) __builtin_trap();
  sink += total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  if (data[0] % 2 == 0) {
    RestartFile(data + 1, size - 1);
  } else {
    ConfigPaths(data + 1, size - 1);
  }
  return 0;
}
