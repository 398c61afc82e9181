// Structured log records and the optional harness log files.
//
// Every record goes to the console stream (standard output) under the log
// mutex. When a test harness asked for log files (a "xepTestLog" directory
// in its test directory, or a restart file naming one), the records are also
// appended to the run's "_log.txt" file there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// The current time (platform clock, whole seconds since 1970 UTC) in the
// 24-character asctime form, its line end replaced by a tab:
// "Sat Dec 12 23:50:00 2026\t".
std::string LogTimeText();

// Directory part of the running executable's path, separator included (""
// when the path has none): where the harness component, the restart file
// and the local configuration file live.
std::string ExecutableDirectory();
std::string FormatLogTime(std::int64_t unixSeconds);

// What a restart file ("xepRestartFile.json") tells: where the interrupted
// run's log files are and the two parts of their names.
struct RestartRecord {
  std::string logDirectory;  // "xepLogDir"
  std::string logTime;       // "xepLogTime"
  std::string logAddress;    // "xepLogIP"
};
// Reads the restart file's text (up to its first NUL): CxepLogMgr::kOk with
// `out` filled (a missing or non-text field gives ""), or
// CxepLogMgr::kErrJsonParse when it is not a JSON object (`out` untouched).
int ParseRestartFile(const std::string& content, RestartRecord* out);

class CxepLogMgr {
 public:
  // Fixed source positions of the records whose line numbers are part of
  // the record format the harness side knows.
  static constexpr int kLineRestartFileOpen = 370;
  static constexpr int kLineEmptyLogDirectory = 421;

  // Result codes of OpenLog (names in ErrorCodeTable).
  static constexpr int kOk = 0;
  static constexpr int kErrFileOpen = 10;
  static constexpr int kErrJsonParse = 4;

  static CxepLogMgr* Instance();

  // One record line: time text, line, function, tag, result, error number,
  // error text; each item written separately under the log mutex, the line
  // ended and flushed.
  void LogError(const std::string& timeText, int line, const char* function, const char* tag, int result,
                int errorNumber, const char* errorText);
  // The same with the time, errno and its text of this moment, tag "res:".
  void LogErrorNow(int line, const char* function, int result);

  // The run's result record: time text, "res:", the code's name; for a
  // failure an asterisk line and a second time text; then the log-file line.
  void Result(int code);

  // True when the last OpenLog found "xepRestartFile.json" next to the
  // executable (the computer was restarted in the middle of a harness run).
  bool RestartPending() const;

  // Harness-mode set-up of the log files. `testDirectory` is the harness's
  // test directory in remote mode (ending in a separator; empty when the
  // harness named none), null in local mode (the executable's directory is
  // used). Log files are produced
  // only when the log directory exists; otherwise the run logs to the
  // console alone. Returns 0, or 10 (errFileOpen) when the restart file
  // cannot be read or the log directory text is empty, 4 (errJSONParse) when
  // the restart file is not a JSON object.
  int OpenLog(const char* configFileName, const char* testDirectory);

  // Paths of the log files that are open, in creation order.
  std::vector<std::string> LogFilePaths() const;
  std::string LogDirectory() const;

  void CloseLogs();
  // Tests only: closes the files and forgets the restart state.
  void ResetForTest();

 private:
  CxepLogMgr() = default;
  void WriteItem(const std::string& text, bool endLine);
  void AppendToLogFile(const std::string& line);

  mutable std::mutex stateMutex_;
  std::string logDirectory_;
  std::string timeText_;
  std::string addressText_;
  std::string configFileName_;
  bool restartPending_ = false;
  static constexpr int kFileCount = 5;
  std::FILE* files_[kFileCount] = {};
  std::string filePaths_[kFileCount];
};
