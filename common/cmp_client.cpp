/*
 * Connects the tool to a test harness through a component loaded at run time. Init records the
 * names, starts the interrupt watcher and loads the component; when the component attaches, Init
 * waits until the harness has started the test, then opens the log. The harness meanwhile calls
 * the ZF_STDCALL callbacks, which store the drive, configuration paths and cycle under mutex_ and
 * hand duration, log list, status and result back through CopyOut. ReportResult and Complete end
 * the run: the result is stored for the harness, then the client waits for the logs to be
 * collected or an interrupt. Without the component the client stays local.
 */
#include "common/cmp_client.h"

#include <cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/log_mgr.h"
#include "platform/platform.h"

namespace {

// Written by the interrupt watcher (signal context): plain lock-free flags.
std::atomic<bool> g_running{false};
// Set only by OnStopSignal and cleared by Init and ResetForTest; it ends the waits in Init and
// Complete.
std::atomic<bool> g_stopRequested{false};
// The build fails where atomic<bool> would need a lock, which the watcher's signal context could
// not take.
static_assert(std::atomic<bool>::is_always_lock_free);

// After a stop signal, Running() turns false as well as StopRequested() true.
void OnStopSignal() {
  g_stopRequested.store(true);
  g_running.store(false);
}

std::wstring Widen(const char* text) {
  std::wstring wide;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
    wide += static_cast<wchar_t>(*p < 0x80 ? *p : L'?');
  return wide;
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  // Zero and every character from 0x80 up become '?': L"D:\\ü" gives "D:\\?".
  for (wchar_t c : text) narrow += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
  return narrow;
}

// Copies `text` and its terminator when `*length` characters hold them;
// otherwise stores the needed length. The caller holds no lock the harness
// could be waiting for.
bool CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t* length) {
  if (!length) return false;
  // The terminator counts: "abc" needs 4.
  const std::uint32_t needed = static_cast<std::uint32_t>(text.size() + 1);
  // A null buffer is a size query: the caller gets the needed length and false.
  if (!buffer || *length < needed) {
    *length = needed;
    return false;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(wchar_t));
  *length = needed;
  return true;
}

}  // namespace

// Double-checked creation: the acquire load finds an existing client without the mutex; under the
// mutex a second load keeps two threads from both creating one, and the release store publishes it
// fully built.
CxepCMPClient* CxepCMPClient::Instance() {
  static std::atomic<CxepCMPClient*> instance{nullptr};
  static std::mutex creationMutex;
  CxepCMPClient* existing = instance.load(std::memory_order_acquire);
  if (existing) return existing;
  std::lock_guard<std::mutex> lock(creationMutex);
  existing = instance.load(std::memory_order_relaxed);
  if (!existing) {
    existing = new CxepCMPClient();  // lives until exit
    instance.store(existing, std::memory_order_release);
  }
  return existing;
}

bool CxepCMPClient::Running() { return g_running.load(); }
bool CxepCMPClient::StopRequested() { return g_stopRequested.load(); }

// --- harness callbacks -------------------------------------------------------

void ZF_STDCALL CxepCMPClient::CMPAddDisk(const wchar_t* disk) {
  std::string stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first non-null disk is kept; later calls print the stored one and change nothing.
    if (disk_.empty() && disk) disk_ = disk;
    stored = Narrow(disk_);
  }
  std::printf("CMPAddDisk(%s)...\n", stored.c_str());
  std::fflush(stdout);
}

void ZF_STDCALL CxepCMPClient::CMPPreStart(const wchar_t* name, const wchar_t* configPath) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name ? name : L"";
    configPath_ = configPath ? configPath : L"";
    path = Narrow(configPath_);
  }
  std::printf("CMPPreStart...\n");
  std::fflush(stdout);
  // Printed after the lock is released.
  ConsoleLine("config-path:" + path);
}

// Always reports state 0 and success.
bool ZF_STDCALL CxepCMPClient::QueryState(std::int32_t* state) {
  if (state) *state = 0;
  return true;
}

// The last two arguments are ignored.
void ZF_STDCALL CxepCMPClient::CMPStartTest(std::int32_t cycle, std::int32_t, std::int32_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cycle_ = cycle;
    // started_ ends the wait in Init.
    started_ = true;
  }
  ConsoleLine("CMPStartTest(testedcycle)\n");
}

void ZF_STDCALL CxepCMPClient::CMPStartTest(std::int32_t cycle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cycle_ = cycle;
    started_ = true;
  }
  std::printf("CMPStartTest...\n");
  std::fflush(stdout);
  ConsoleLine("CMPStartTest\n");
}

void ZF_STDCALL CxepCMPClient::CMPStopTest() {
  ConsoleLine("CMPStopTest");
  // Clears only the running flag; the waits in Init and Complete watch started_, logsCollected_
  // and the stop request instead.
  g_running.store(false);
}

bool ZF_STDCALL CxepCMPClient::GetDuration(wchar_t* buffer, std::uint32_t* length) {
  std::int64_t start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start = startTime_;
  }
  char text[64];
  // Whole seconds since Init: started at 1000 and asked at 1075 gives "Duration:75s".
  std::snprintf(text, sizeof text, "Duration:%llds", static_cast<long long>(platform::UnixTime() - start));
  return CopyOut(Widen(text), buffer, length);
}

bool ZF_STDCALL CxepCMPClient::CMPGetLogs(wchar_t* buffer, std::uint32_t* length) {
  std::string list;
  // One log path per line, each ending in a newline.
  for (const std::string& path : CxepLogMgr::Instance()->LogFilePaths()) list += path + "\n";
  if (!CopyOut(Widen(list.c_str()), buffer, length)) return false;
  ConsoleLine("CMPGetLogs");
  std::lock_guard<std::mutex> lock(mutex_);
  // Set only once the list was copied, so a size query does not end Complete's wait.
  logsCollected_ = true;
  return true;
}

bool ZF_STDCALL CxepCMPClient::Acknowledge() { return true; }

bool ZF_STDCALL CxepCMPClient::ForwardCycleEvent(std::int32_t value) {
  CmpProcess* process;
  std::int32_t cycle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is copied under the lock and called after its release, so a component calling
    // back into a callback that takes mutex_ does not block on it.
    process = process_;
    cycle = cycle_;
  }
  // Without an attached process the event is refused.
  return process ? process->vtbl->CycleEvent(process, cycle, value) : false;
}

bool ZF_STDCALL CxepCMPClient::ForwardEvent(std::int32_t first, std::int32_t second) {
  CmpProcess* process;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    process = process_;
  }
  return process ? process->vtbl->Event(process, first, second) : false;
}

bool ZF_STDCALL CxepCMPClient::GetStatusText(wchar_t* buffer, std::uint32_t* length) {
  std::wstring status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = status_;
  }
  return CopyOut(status, buffer, length);
}

bool ZF_STDCALL CxepCMPClient::GetResult(std::int32_t* result, std::int32_t* failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result) *result = result_;
  if (failed) *failed = failed_;
  // False until ReportResult ran in remote mode; the outputs are written either way.
  return reported_;
}

// --- the tool's side -----------------------------------------------------------

bool CxepCMPClient::IsRemote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

std::string CxepCMPClient::GetDevicePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Narrow(disk_);
}

std::vector<std::string> SplitConfigPaths(const std::wstring& text) {
  // Splits on ';' and drops empty pieces: "a;;b;" gives {"a", "b"}, and an empty text gives none.
  const std::string narrow = Narrow(text);
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= narrow.size()) {
    std::size_t end = narrow.find(';', start);
    if (end == std::string::npos) end = narrow.size();
    if (end > start) paths.push_back(narrow.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

std::vector<std::string> CxepCMPClient::GetConfigPaths() const {
  std::vector<std::string> paths;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) {
    // Local mode: the single path is the executable's directory plus configFileName_.
    paths.push_back(ExecutableDirectory() + configFileName_);
    return paths;
  }
  return SplitConfigPaths(configPath_);
}

void CxepCMPClient::LoadComponent() {
  // The component is looked up only beside the executable.
  const std::string path = ExecutableDirectory() + "VOROzerer.dll";
  LogPrintf("*********LoaderPath:********* %s \n\n", path.c_str());
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Full path only: the component's own dependencies are never searched
    // for in the current directory.
    module_ = platform::LoadLibraryFullPath(path.c_str());  // never unloaded
    if (!module_) {
      LogPrintf("VOROzerer failed %d\n", errno);
    } else {
      getClassObject_ =
          reinterpret_cast<DllGetClassObjectFn>(platform::LibrarySymbol(module_, "DllGetClassObject"));
      canUnloadNow_ =
          reinterpret_cast<DllCanUnloadNowFn>(platform::LibrarySymbol(module_, "DllCanUnloadNow"));
      if (!getClassObject_ || !canUnloadNow_) {
        LogPrintf("DllGetClassObject or DllCanUnloadNow failed %d\n", errno);
      } else {
        void* factoryPointer = nullptr;
        if (getClassObject_(&kCmpProcessClassId, &kClassFactoryInterfaceId, &factoryPointer) == kZfOk &&
            factoryPointer) {
          auto* factory = static_cast<ZfClassFactory*>(factoryPointer);
          void* processPointer = nullptr;
          if (factory->vtbl->CreateInstance(factory, nullptr, &kCmpProcessInterfaceId, &processPointer) !=
              kZfOk)
            processPointer = nullptr;
          // The factory is released whether or not CreateInstance succeeded; a failed creation
          // leaves process_ null.
          factory->vtbl->Release(factory);
          process_ = static_cast<CmpProcess*>(processPointer);
        }
        // A process that will not attach is released and dropped; active_ is set only for an
        // attached one.
        if (process_ && !process_->vtbl->Attach(process_, this)) {
          process_->vtbl->Release(process_);
          process_ = nullptr;
          LogPrintf("CMPClientProcess failed %d\n", errno);
        }
        if (!process_)
          ConsoleLine("m_pCMPClientProcess is null");
        else
          active_ = true;
      }
    }
    // Copied so the mode line is printed outside the lock.
    active = active_;
  }
  ConsoleLine(active ? "Remote mode" : "Local mode");
}

int ZF_STDCALL CxepCMPClient::Init(int argc, char** argv, const char* versionLabel,
                                   const char* configFileName) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configFileName_ = configFileName ? configFileName : "";
    versionLabel_ = versionLabel ? versionLabel : "";
  }
  // Cleared so the errno values LoadComponent logs come from this run's calls.
  errno = 0;
  ConsoleLine("init()...\n");
  // Both flags are reset before the watcher is added, so a stop left from an earlier run does not
  // end this one.
  g_running.store(true);
  g_stopRequested.store(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = false;
    startTime_ = platform::UnixTime();
  }
  platform::AddInterruptWatcher(OnStopSignal);

  LoadComponent();

  std::string testDirectory;
  if (IsRemote()) {
    // The harness names the drive and the configuration before it starts
    // the test. An interrupt ends the wait as well.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_ || started_) break;
      }
      if (g_stopRequested.load()) break;
      // Polls every 50 ms with no time limit: a harness that never starts the test keeps Init here
      // until an interrupt.
      platform::Sleep(50);
    }
    std::vector<std::string> paths = GetConfigPaths();
    if (!paths.empty()) {
      // The test directory is the first path up to its last separator: "C:\\t\\cfg.json" gives
      // "C:\\t\\"; a path without one leaves it empty.
      std::size_t sep = paths.front().find_last_of("/\\");
      if (sep != std::string::npos) testDirectory = paths.front().substr(0, sep + 1);
    }
  } else if (argc > 1 && argv && argv[1]) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Local mode takes argv[1], when present, as the drive.
    disk_ = Widen(argv[1]);
  }

  const int result =
      CxepLogMgr::Instance()->OpenLog(configFileName, IsRemote() ? testDirectory.c_str() : nullptr);
  // The failure is logged and returned, but the configuration paths are still printed.
  if (result != 0) CxepLogMgr::Instance()->LogErrorNow(kLineOpenLogFailed, "CxepCMPClient::Init", result);

  std::string joined;
  for (const std::string& p : GetConfigPaths()) joined += (joined.empty() ? "" : ";") + p;
  ConsoleLine("strCfgPaths: " + joined);
  return result;
}

// The result is stored for the harness only in remote mode.
void CxepCMPClient::ReportResult(int result, bool failed, int /*one*/, bool powerCycle) {
  CmpProcess* process;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) {
      result_ = result;
      failed_ = failed ? 1 : 0;
      reported_ = true;
      status_ = L"testing";
    }
    process = process_;
  }
  CxepLogMgr::Instance()->Result(result);

  // Only a successful run with power cycling reboots: the component is told, ten one-second counts
  // follow (none without a component), then the restart command runs, and Complete is never
  // reached.
  if (powerCycle && result == 0 && !failed) {
    if (process) {
      process->vtbl->ResultBeforePowerCycle(process, result);
      for (int i = 0; i < 10; ++i) {
        LogPrintf("%d\n", i);
        platform::Sleep(1000);
      }
    }
    platform::Shell("shutdown /r /t 0");
    return;
  }
  Complete();
}

void CxepCMPClient::Complete() {
  ConsoleLine("TestFinished");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // In local mode Complete returns right after its line.
    if (!active_) return;
    finished_ = true;
    started_ = false;
    status_ = L"Finished";
  }
  // The harness collects the log files, then usually stops the test. An
  // interrupt ends the wait as well.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (logsCollected_) break;
    }
    if (g_stopRequested.load()) break;
    platform::Sleep(10);
  }
  // After the logs are collected, up to 100 × 10 ms more, ended early by a stop request.
  for (int i = 0; i < 100 && !g_stopRequested.load(); ++i) platform::Sleep(10);
}

// Returns the client to its first state and removes the interrupt watcher.
void CxepCMPClient::ResetForTest() {
  CmpProcess* process;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    process = process_;
    process_ = nullptr;
    name_.clear();
    configPath_.clear();
    disk_.clear();
    configFileName_.clear();
    versionLabel_.clear();
    active_ = logsCollected_ = reported_ = started_ = finished_ = false;
    cycle_ = result_ = failed_ = 0;
    startTime_ = 0;
    status_.clear();
  }
  // Released after the lock is released, as the forwarding calls do.
  if (process) process->vtbl->Release(process);
  g_running.store(false);
  g_stopRequested.store(false);
  platform::RemoveInterruptWatcher(OnStopSignal);
}
