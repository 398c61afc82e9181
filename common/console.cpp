/*
 * Serialises console output through one process-wide mutex, so text from different threads does
 * not mix within one write.
 */
#include "common/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace common {
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace common

void LogPrintf(const char* format, ...) {
  char buffer[512];
  // Zero-filling means a failed format still writes an empty string rather than leftover stack
  // bytes.
  std::memset(buffer, 0, sizeof buffer);
  va_list args;
  va_start(args, format);
  // The message is formatted before the lock is taken, so slow formatting never holds up other
  // writers.
  std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 511 characters
  va_end(args);
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fputs(buffer, stdout);
}

void ConsoleLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fputs(text.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

void ErrorLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}
