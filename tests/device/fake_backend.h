// A device back end that records every request byte for byte and answers
// through a test's handler, and a virtual clock. For checks of the request
// blocks themselves; drive behaviour is tested against the simulator.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace devtest {

struct RecordedIoctl {
  platform::Handle handle = platform::kInvalidHandle;
  std::uint32_t code = 0;
  std::vector<std::uint8_t> in;  // input bytes as sent
  std::uint32_t inSize = 0;
  std::uint32_t outSize = 0;
};

class RecordingBackend : public platform::DeviceBackend {
 public:
  // Answers one IOCTL: may write the output buffer; returns the IOCTL result.
  using Handler = std::function<bool(const RecordedIoctl& call, std::uint8_t* out, std::uint32_t outSize)>;

  platform::Handle Open(const char* path) override {
    opened.emplace_back(path);
    if (refuseOpen) {
      platform::SetLastError(platform::kErrorFileNotFound);
      return platform::kInvalidHandle;
    }
    return nextHandle++;
  }
  bool Close(platform::Handle) override {
    ++closes;
    return true;
  }
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override {
    RecordedIoctl call;
    call.handle = handle;
    call.code = code;
    call.inSize = inSize;
    call.outSize = outSize;
    if (in != nullptr)
      call.in.assign(static_cast<std::uint8_t*>(in), static_cast<std::uint8_t*>(in) + inSize);
    calls.push_back(call);
    if (bytesReturned != nullptr) *bytesReturned = outSize;
    const bool ok = handler ? handler(calls.back(), static_cast<std::uint8_t*>(out), outSize) : true;
    if (!ok) platform::SetLastError(platform::kErrorIoDevice);
    return ok;
  }

  Handler handler;
  bool refuseOpen = false;
  platform::Handle nextHandle = 100;
  std::vector<std::string> opened;
  std::vector<RecordedIoctl> calls;
  int closes = 0;
};

class VirtualClock : public platform::Clock {
 public:
  void Sleep(std::uint32_t ms) override {
    now += ms;
    sleeps.push_back(ms);
  }
  std::uint32_t TickCount() override { return now; }
  std::int64_t UnixTime() override { return 1781308800 + now / 1000; }

  std::uint32_t now = 5000;
  std::vector<std::uint32_t> sleeps;
};

// Installs the fakes for the lifetime of a test.
struct FakePlatform {
  FakePlatform() {
    platform::InstallDeviceBackend(&backend);
    platform::InstallClock(&clock);
  }
  ~FakePlatform() {
    platform::InstallDeviceBackend(nullptr);
    platform::InstallClock(nullptr);
  }
  RecordingBackend backend;
  VirtualClock clock;
};

inline std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace devtest
