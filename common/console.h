// The console: every message of the program reaches standard output through
// LogPrintf, serialised by one process-wide mutex; a few progress and
// harness lines go out with plain printf, which writes to the same stream.
#pragma once

#include <mutex>
#include <string>

#include "platform/platform.h"

namespace common {

// The process-wide log mutex: held for the duration of every write to the
// console stream.
std::mutex& LogMutex();

}  // namespace common

// printf-style message into a zero-filled 512-byte buffer, written whole to
// standard output under the log mutex. Longer messages are cut at 511
// characters. No line end is added; the stream is not flushed.
void LogPrintf(const char* format, ...) ZF_PRINTF_FORMAT(1, 2);

// One whole line on the console stream under the log mutex: the text, a
// line end, and a flush.
void ConsoleLine(const std::string& text);

// One whole line on standard error, after flushing the console stream so
// that the two keep their order on a terminal.
void ErrorLine(const std::string& text);
