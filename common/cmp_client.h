// The tool's side of a test harness. Started without arguments, the tool
// loads the harness component "VOROzerer.dll" from its own directory if it
// is there ("Remote mode": the harness names the drive and collects the
// logs) and otherwise runs by itself ("Local mode"). In both modes the
// client owns the end of a run: the result record, "TestFinished", and the
// optional power cycle after a successful update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/cmp_interfaces.h"

struct cJSON;

// The harness's configuration path text split at ';' (empty parts dropped),
// as narrow text: characters outside ASCII become '?'.
std::vector<std::string> SplitConfigPaths(const std::wstring& text);

class CxepCMPClient final : public ICMPClient {
 public:
  static constexpr int kLineOpenLogFailed = 108;

  static CxepCMPClient* Instance();

  // ICMPClient
  void ZF_STDCALL CMPAddDisk(const wchar_t* disk) override;
  void ZF_STDCALL CMPPreStart(const wchar_t* name, const wchar_t* configPath) override;
  bool ZF_STDCALL QueryState(std::int32_t* state) override;
  void ZF_STDCALL CMPStartTest(std::int32_t cycle, std::int32_t unused1, std::int32_t unused2) override;
  void ZF_STDCALL CMPStartTest(std::int32_t cycle) override;
  void ZF_STDCALL CMPStopTest() override;
  bool ZF_STDCALL GetDuration(wchar_t* buffer, std::uint32_t* length) override;
  bool ZF_STDCALL CMPGetLogs(wchar_t* buffer, std::uint32_t* length) override;
  bool ZF_STDCALL Acknowledge() override;
  int ZF_STDCALL Init(int argc, char** argv, const char* versionLabel, const char* configFileName) override;
  bool ZF_STDCALL ForwardCycleEvent(std::int32_t value) override;
  bool ZF_STDCALL ForwardEvent(std::int32_t first, std::int32_t second) override;
  bool ZF_STDCALL GetStatusText(wchar_t* buffer, std::uint32_t* length) override;
  bool ZF_STDCALL GetResult(std::int32_t* result, std::int32_t* failed) override;

  // True in remote mode.
  bool IsRemote() const;
  // The disk text (from the harness, or the first argument in local mode)
  // as narrow text; characters outside ASCII become '?'.
  std::string GetDevicePath() const;
  // Remote mode: the harness's configuration path text split at ';'.
  // Local mode: the executable's directory followed by the configuration
  // file name.
  std::vector<std::string> GetConfigPaths() const;
  // The harness configuration document (a cJSON object) or null. Nothing in
  // the tool loads one; the set-up reads "powercycle" from it when present.
  const cJSON* ConfigRoot() const { return configRoot_; }

  // End of a run: result record, then either the power cycle (when asked
  // for and the run succeeded) or the completion.
  void ReportResult(int result, bool failed, int one, bool powerCycle);

  // Flags shared with the interrupt/termination handler.
  static bool Running();
  static bool StopRequested();

  // Tests only: releases the harness object and returns to the state before
  // Init (a loaded component stays loaded).
  void ResetForTest();

 private:
  CxepCMPClient() = default;
  ~CxepCMPClient() = default;

  void LoadComponent();
  void Complete();

  mutable std::mutex mutex_;  // guards every field below
  std::wstring name_;
  std::wstring configPath_;
  std::wstring disk_;
  std::string configFileName_;
  std::string versionLabel_;
  bool active_ = false;
  bool logsCollected_ = false;
  CmpProcess* process_ = nullptr;
  DllGetClassObjectFn getClassObject_ = nullptr;
  DllCanUnloadNowFn canUnloadNow_ = nullptr;
  void* module_ = nullptr;
  std::int32_t cycle_ = 0;
  std::int64_t startTime_ = 0;
  std::int32_t result_ = 0;
  std::int32_t failed_ = 0;
  bool reported_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::wstring status_;
  cJSON* configRoot_ = nullptr;
};
