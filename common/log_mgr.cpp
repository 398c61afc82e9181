/*
 * Builds time texts and paths for the test logs and runs the log manager, one process-wide object.
 * OpenLog picks a directory, a time stamp and an address: from the restart JSON file beside the
 * executable when it exists (files are then opened for appending), otherwise from the host's IPv4
 * address and the current time (files are truncated). It then opens up to five files named
 * directory + time + "_" + address + suffix. LogError and Result write to the console under the
 * log mutex and append to the first file under stateMutex_; before OpenLog succeeds, or after
 * CloseLogs, the file part does nothing.
 */
#include "common/log_mgr.h"

#include <cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/console.h"
#include "common/error_code_table.h"
#include "platform/platform.h"

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
  // Shifts the count so day 0 is a March 1st, which puts each leap day at the end of its year. For
  // days 0 this gives 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so m 1, d 1 and year 369
  // + 1600 + 1 = 1970.
  days += 719468;
  // Subtracting 146096 first makes the division round down for negative counts; 146097 is the
  // number of days in 400 Gregorian years.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Removes the leap days within the era, so yoe stays in the range 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 to 11); 153 days span every five months of that cycle.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

struct BrokenDownTime {
  int year, month, day, hour, minute, second, weekday;  // month 1..12, weekday 0 = Sunday
};

BrokenDownTime BreakDown(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rest = unixSeconds % 86400;
  // C++ division truncates toward zero, so negative times are adjusted by one day. For -1 second,
  // days is 0 and rest is -1, which become -1 and 86399, that is 23:59:59 of the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  BrokenDownTime t{};
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  const std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  t.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return t;
}

// A missing key, a value that is not a string, or a null root all give an empty text.
std::string JsonText(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(root, key);
  const char* value = cJSON_GetStringValue(item);
  return value ? value : "";
}

}  // namespace

// Produces asctime-style text such as "Thu Jan  1 00:00:00 1970", with %3d padding the day to
// three characters and %.2d zero-padding the time fields.
std::string FormatLogTime(std::int64_t unixSeconds) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  BrokenDownTime t = BreakDown(unixSeconds);
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[t.weekday], kMonths[t.month - 1],
                t.day, t.hour, t.minute, t.second, t.year);
  std::string result = text;
  // The final line end becomes a tab, so the caller can add more text on the same line.
  for (char& c : result)
    if (c == '\n') c = '\t';
  return result;
}

std::string LogTimeText() { return FormatLogTime(platform::UnixTime()); }

// Keeps the trailing separator, so a file name can be appended directly. For example "/opt/t/zf"
// gives "/opt/t/", and a path with no separator gives an empty text.
std::string ExecutableDirectory() {
  const std::string path = platform::ExecutablePath();
  const std::size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// Double-checked creation: the release store pairs with the acquire load, so a caller that sees
// the pointer also sees the fully built object.
CxepLogMgr* CxepLogMgr::Instance() {
  static std::atomic<CxepLogMgr*> instance{nullptr};
  static std::mutex creationMutex;
  CxepLogMgr* existing = instance.load(std::memory_order_acquire);
  if (existing) return existing;
  std::lock_guard<std::mutex> lock(creationMutex);
  existing = instance.load(std::memory_order_relaxed);
  if (!existing) {
    existing = new CxepLogMgr();  // lives until exit
    instance.store(existing, std::memory_order_release);
  }
  return existing;
}

// Items are separated by a space; only the last one ends the line and flushes.
void CxepLogMgr::WriteItem(const std::string& text, bool endLine) {
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fputs(text.c_str(), stdout);
  std::fputs(endLine ? "\n" : " ", stdout);
  if (endLine) std::fflush(stdout);
}

// Does nothing until OpenLog has opened the first file; stateMutex_ keeps this from racing with
// CloseLogs.
void CxepLogMgr::AppendToLogFile(const std::string& line) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!files_[0]) return;
  std::fputs(line.c_str(), files_[0]);
  std::fflush(files_[0]);
}

// Each console item is written under its own lock, so other output can fall between items, while
// the file receives the whole line in one write. Null texts become empty items.
void CxepLogMgr::LogError(const std::string& timeText, int line, const char* function, const char* tag,
                          int result, int errorNumber, const char* errorText) {
  const std::string items[] = {timeText,
                               std::to_string(line),
                               function ? function : "",
                               tag ? tag : "",
                               std::to_string(result),
                               std::to_string(errorNumber),
                               errorText ? errorText : ""};
  std::string whole;
  for (std::size_t i = 0; i < std::size(items); ++i) {
    const bool last = i + 1 == std::size(items);
    WriteItem(items[i], last);
    whole += items[i];
    whole += last ? "\n" : " ";
  }
  AppendToLogFile(whole);
}

void CxepLogMgr::LogErrorNow(int line, const char* function, int result) {
  // errno is read first because the time formatting and string building below may change it.
  const int errorNumber = errno;
  const std::string errorText = std::strerror(errorNumber);
  LogError(LogTimeText(), line, function, "res:", result, errorNumber, errorText.c_str());
}

void CxepLogMgr::Result(int code) {
  // Code 0 gives the time text, then " res: success" and a line end; any other code adds a line of
  // stars and a second time stamp.
  std::string record = LogTimeText() + " res: " + ErrorCodeTable::Instance()->Name(code) + "\n";
  if (code != 0) record += "*****************************\n" + LogTimeText() + "\n";
  AppendToLogFile(record);
  // Only the console copy carries this line; the file was written just before.
  record += "Log file disabled by configuration\n";
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fputs(record.c_str(), stdout);
  std::fflush(stdout);
}

bool CxepLogMgr::RestartPending() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return restartPending_;
}

void CxepLogMgr::CloseLogs() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  for (int i = 0; i < kFileCount; ++i) {
    if (files_[i]) std::fclose(files_[i]);
    files_[i] = nullptr;
    // Paths are cleared too, so LogFilePaths reports nothing after closing.
    filePaths_[i].clear();
  }
}

void CxepLogMgr::ResetForTest() {
  // CloseLogs takes stateMutex_ itself, so the lock must be taken only after it returns.
  CloseLogs();
  std::lock_guard<std::mutex> lock(stateMutex_);
  restartPending_ = false;
  logDirectory_.clear();
  timeText_.clear();
  addressText_.clear();
  configFileName_.clear();
}

std::vector<std::string> CxepLogMgr::LogFilePaths() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<std::string> paths;
  for (int i = 0; i < kFileCount; ++i)
    if (files_[i]) paths.push_back(filePaths_[i]);
  return paths;
}

std::string CxepLogMgr::LogDirectory() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return logDirectory_;
}

int ParseRestartFile(const std::string& content, RestartRecord* out) {
  // The text up to its first NUL, as the file's reader has always taken it.
  cJSON* root = cJSON_Parse(content.c_str());
  // An unparsable text gives a null root and fails this check. Missing keys still succeed, with
  // empty fields.
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return CxepLogMgr::kErrJsonParse;
  }
  out->logDirectory = JsonText(root, "xepLogDir");
  out->logTime = JsonText(root, "xepLogTime");
  out->logAddress = JsonText(root, "xepLogIP");
  cJSON_Delete(root);
  return CxepLogMgr::kOk;
}

int CxepLogMgr::OpenLog(const char* configFileName, const char* testDirectory) {
  // Handles from an earlier OpenLog are closed first, so calling it again does not leak them.
  CloseLogs();
  const std::string exeDir = ExecutableDirectory();
  const std::string restartPath = exeDir + "xepRestartFile.json";
  const bool restart = !exeDir.empty() && platform::FileExists(restartPath.c_str());
  std::string directory, timeText, addressText;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Set before any failure return, so RestartPending reports the file's presence even when
    // reading it fails.
    restartPending_ = restart;
    configFileName_ = configFileName ? configFileName : "";
  }

  if (restart) {
    LogPrintf("Restart.\n");
    std::FILE* file = std::fopen(restartPath.c_str(), "rb");
    if (!file) {
      LogErrorNow(kLineRestartFileOpen, "CxepLogMgr::OpenLog", kErrFileOpen);
      return kErrFileOpen;
    }
    std::string content;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.append(chunk, n);
    const bool readFailed = std::ferror(file) != 0;  // e.g. a directory of that name
    std::fclose(file);
    if (readFailed) {
      LogErrorNow(kLineRestartFileOpen, "CxepLogMgr::OpenLog", kErrFileOpen);
      return kErrFileOpen;
    }
    RestartRecord record;
    if (ParseRestartFile(content, &record) != kOk) {
      LogErrorNow(__LINE__, "CxepLogMgr::OpenLog", kErrJsonParse);
      return kErrJsonParse;
    }
    directory = record.logDirectory;
    timeText = record.logTime;
    addressText = record.logAddress;
  } else {
    std::uint8_t ip[4] = {};
    if (!platform::HostIPv4(ip)) std::memset(ip, 0, sizeof ip);
    char address[32];
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    addressText = address;
    BrokenDownTime t = BreakDown(platform::UnixTime());
    char stamp[32];
    // Fourteen digits: year, month, day, hour, minute, second.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    timeText = stamp;
    const std::string base = testDirectory ? testDirectory : exeDir;
    if (!base.empty()) {
      // The directory's own separator kind ("\" on Windows, "/" elsewhere).
      const std::size_t last = base.find_last_of("/\\");
      // A base with no separator gets '\\'. For example "/data/run" gives "/data/run/xepTestLog/".
      const char sep = last == std::string::npos ? '\\' : base[last];
      directory = base;
      if (base.back() != sep) directory += sep;
      directory += "xepTestLog";
      directory += sep;
    }
  }
  // Reached when the restart record has no "xepLogDir" value, or when neither a test directory nor
  // the executable directory is known.
  if (directory.empty()) {
    LogErrorNow(kLineEmptyLogDirectory, "CxepLogMgr::OpenLog", kErrFileOpen);
    return kErrFileOpen;
  }

  // The files exist only where the harness prepared the log directory; a
  // restarted run continues the files of the interrupted one.
  static const char* const kSuffixes[kFileCount] = {"_log.txt", "_write.txt", "_read.txt", "_info.txt",
                                                    "_systemInfo.txt"};
  std::lock_guard<std::mutex> lock(stateMutex_);
  logDirectory_ = directory;
  timeText_ = timeText;
  addressText_ = addressText;
  for (int i = 0; i < kFileCount; ++i) {
    std::string path = directory + timeText + "_" + addressText + kSuffixes[i];
    // A file that fails to open stays null and has no path; OpenLog still returns kOk, and writes
    // to that file are skipped.
    files_[i] = std::fopen(path.c_str(), restart ? "a" : "w");
    if (files_[i]) filePaths_[i] = path;
  }
  // The fifth file (suffix "_systemInfo.txt") starts with the host name and address.
  if (files_[4]) {
    std::fprintf(files_[4], "host: %s\nip: %s\n", platform::HostName().c_str(), addressText.c_str());
    std::fflush(files_[4]);
  }
  return kOk;
}
