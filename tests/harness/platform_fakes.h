// Test stand-ins for the replaceable parts of the platform layer: a virtual
// clock, a command runner with canned pipe output, a device back end that
// records what was opened, plus a private temporary directory and output
// capture. Header-only; shared by the app, common and harness tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zftest {

// Virtual time: Sleep advances it at once and then gives the hook a chance
// to act (the harness component performs one step there).
class FakeClock : public platform::Clock {
 public:
  void Sleep(std::uint32_t milliseconds) override {
    nowMs += milliseconds;
    sleptMs += milliseconds;
    sleeps.push_back(milliseconds);
    if (onSleep) onSleep(milliseconds);
  }
  std::uint32_t TickCount() override { return static_cast<std::uint32_t>(nowMs); }
  std::int64_t UnixTime() override { return baseUnixTime + static_cast<std::int64_t>(nowMs / 1000); }

  std::int64_t baseUnixTime = 1781308800;  // Sat Jun 13 00:00:00 2026 UTC
  std::uint64_t nowMs = 0;
  std::uint64_t sleptMs = 0;
  std::vector<std::uint32_t> sleeps;
  std::function<void(std::uint32_t)> onSleep;
};

// fgets over canned text.
class TextReader : public platform::LineReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  bool ReadLine(char* buffer, int size) override {
    if (pos_ >= text_.size() || size < 2) return false;
    int n = 0;
    while (n < size - 1 && pos_ < text_.size()) {
      char c = text_[pos_++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    return true;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class FakeCommandRunner : public platform::CommandRunner {
 public:
  std::unique_ptr<platform::LineReader> PipeOpen(const char* commandLine) override {
    pipeCommands.emplace_back(commandLine);
    if (onPipe) onPipe(commandLine);
    auto it = output.find(commandLine);
    if (it == output.end()) return nullptr;  // the command cannot be started
    return std::make_unique<TextReader>(it->second);
  }
  int Shell(const char* commandLine) override {
    shellCommands.emplace_back(commandLine);
    if (onShell) onShell(commandLine);
    return 0;
  }

  std::map<std::string, std::string> output;  // command line -> its standard output
  std::vector<std::string> pipeCommands;
  std::vector<std::string> shellCommands;
  std::function<void(const char*)> onPipe;
  std::function<void(const char*)> onShell;
};

// The two disk queries of the drive selection.
inline const char kDeviceIdQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "DeviceID\"";
inline const char kModelQuery[] =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "Model\"";

// Records opens and closes; every path in `present` opens.
class FakeDevices : public platform::DeviceBackend {
 public:
  platform::Handle Open(const char* path) override {
    opened.emplace_back(path);
    for (const std::string& p : present)
      if (p == path) return ++lastHandle;
    platform::SetLastError(platform::kErrorFileNotFound);
    errno = ENOENT;
    return platform::kInvalidHandle;
  }
  bool Close(platform::Handle) override {
    ++closes;
    return true;
  }
  bool Ioctl(platform::Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t,
             std::uint32_t*) override {
    platform::SetLastError(platform::kErrorInvalidFunction);
    return false;
  }
  std::vector<std::string> present;
  std::vector<std::string> opened;
  int closes = 0;
  platform::Handle lastHandle = 100;
};

// A fresh directory under the system's temporary directory, removed again.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / ("zftest_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with a trailing separator.
  std::string Dir() const { return path_.string() + "/"; }
  std::string Path(const std::string& name) const { return Dir() + name; }
  void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream out(Path(name), std::ios::binary);
    out << text;
  }

 private:
  std::filesystem::path path_;
};

// Installs the fakes for the lifetime of the object and restores the real
// platform afterwards.
struct InstalledFakes {
  InstalledFakes() {
    platform::InstallClock(&clock);
    platform::InstallCommandRunner(&runner);
  }
  ~InstalledFakes() {
    platform::InstallClock(nullptr);
    platform::InstallCommandRunner(nullptr);
    platform::InstallDeviceBackend(nullptr);
    platform::ClearEmbeddedResourceOverride();
    platform::SetExecutablePathOverride("");
    platform::SetTempDirectoryOverride("");
  }
  FakeClock clock;
  FakeCommandRunner runner;
};

// Standard output and standard error of a piece of code.
struct Captured {
  std::string out;
  std::string err;
};
template <typename Fn>
Captured Capture(Fn&& fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  std::fflush(stdout);
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zftest
