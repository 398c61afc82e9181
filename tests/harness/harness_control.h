// The tests' handle on the test harness component: loads the same library
// the client loads (the same module, so the same state) and wires its step
// into a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/harness/platform_fakes.h"
#include "tests/harness/test_harness_component.h"

namespace zftest {

class HarnessControl {
 public:
  // `directory` ends in a separator and holds "VOROzerer.dll".
  explicit HarnessControl(const std::string& directory) {
    module_ = platform::LoadLibraryFullPath((directory + "VOROzerer.dll").c_str());
    if (!module_) return;
    configure_ =
        reinterpret_cast<ZfHarnessConfigureFn>(platform::LibrarySymbol(module_, "ZfHarnessConfigure"));
    step_ = reinterpret_cast<ZfHarnessStepFn>(platform::LibrarySymbol(module_, "ZfHarnessStep"));
    getRecord_ =
        reinterpret_cast<ZfHarnessGetRecordFn>(platform::LibrarySymbol(module_, "ZfHarnessGetRecord"));
  }
  bool Loaded() const { return configure_ && step_ && getRecord_; }

  void Configure(const ZfHarnessScript& script) { configure_(&script); }
  // Every virtual sleep lets the harness thread perform one action.
  void DriveWith(FakeClock& clock) {
    clock.onSleep = [this](std::uint32_t) { step_(); };
  }
  ZfHarnessRecord Record() const {
    ZfHarnessRecord record{};
    getRecord_(&record);
    return record;
  }

 private:
  void* module_ = nullptr;
  ZfHarnessConfigureFn configure_ = nullptr;
  ZfHarnessStepFn step_ = nullptr;
  ZfHarnessGetRecordFn getRecord_ = nullptr;
};

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
inline std::string Narrow(const std::wstring& text) {
  std::string s;
  for (wchar_t c : text) s += static_cast<char>(c);
  return s;
}
template <std::size_t N>
void SetWide(wchar_t (&field)[N], const std::string& text) {
  std::wstring w = Wide(text);
  std::size_t n = w.size() < N - 1 ? w.size() : N - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = w[i];
  field[n] = L'\0';
}

}  // namespace zftest
