// The test harness component (see test_harness_component.h). It calls the
// client's operations by vtable slot number, as a separately built harness
// would, so that the slot order of ICMPClient is checked too.
#include "tests/harness/test_harness_component.h"

#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

#include "common/cmp_interfaces.h"

#define ZF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;  // guards everything below
// Carries both halves of the step handshake: ZfHarnessStep sets g_stepRequested and waits for
// g_stepDone, while ThreadMain waits for g_stepRequested or g_quit and answers with g_stepDone.
std::condition_variable g_cv;
ZfHarnessScript g_script;
ZfHarnessRecord g_record;
// The client handed to attach; CallSlot dereferences it, and the thread that calls CallSlot is
// only started by ProcessAttach after this is set.
void* g_client = nullptr;
std::thread g_thread;
bool g_threadRunning = false;
bool g_stepRequested = false;
bool g_stepDone = false;
bool g_quit = false;
// The next action of the script: 0 queries the state and pre-starts, 1 adds the disk, 2 starts, 3
// polls the status until "Finished", and 4 or more does nothing.
int g_phase = 0;
// Steps spent in phase 2 without starting; with idleStepsBeforeStart 2, the steps that see 0 and 1
// stay idle and the third one starts.
int g_idleSteps = 0;
// Set to 1 by FactoryCreateInstance; when ProcessRelease brings it back to 0 the record shows
// processReleased.
std::uint32_t g_processRefs = 0;

template <typename R, typename... A>
R CallSlot(int slot, A... args) {
  // Reads the first pointer of the client object as its vtable and calls entry `slot` with the
  // client as first argument, so the argument types in A must match that entry exactly; hence the
  // explicit std::int32_t and the casts of arrays at each call.
  void** vtable = *reinterpret_cast<void***>(g_client);
  using Fn = R(ZF_STDCALL*)(void*, A...);
  return reinterpret_cast<Fn>(vtable[slot])(g_client, args...);
}

void CopyWide(wchar_t* to, std::size_t capacity, const wchar_t* from) {
  // wcsncpy writes no terminator when `from` is as long as capacity - 1 or longer, so the last
  // element is set by hand; capacity must be at least 1.
  std::wcsncpy(to, from, capacity - 1);
  to[capacity - 1] = L'\0';
}

// One scripted action; runs on the harness thread without g_mutex held
// (the client may print or take its own lock).
void DoStep(const ZfHarnessScript& script, int phase, bool startNow, ZfHarnessRecord* out, int* nextPhase) {
  *nextPhase = phase;
  // A case that does not change *nextPhase leaves the phase as it was, so the same action runs
  // again on the next step.
  switch (phase) {
    case 0: {
      std::int32_t state = -1;
      CallSlot<bool>(2, &state);  // QueryState
      out->queryStateValue = state;
      CallSlot<void>(1, static_cast<const wchar_t*>(script.testName),
                     static_cast<const wchar_t*>(script.configPath));
      *nextPhase = 1;
      break;
    }
    case 1:
      CallSlot<void>(0, static_cast<const wchar_t*>(script.devicePath));  // CMPAddDisk
      *nextPhase = 2;
      break;
    case 2:
      // An idle step: the phase stays 2. With startSlot 0, ThreadMain never sets startNow, so the
      // test is never started.
      if (!startNow) break;
      // Slot 3 takes the cycle and two zeros; any other nonzero startSlot uses slot 4 with the
      // cycle alone.
      if (script.startSlot == 3)
        CallSlot<void>(3, std::int32_t{script.cycle}, std::int32_t{0}, std::int32_t{0});
      else
        CallSlot<void>(4, std::int32_t{script.cycle});
      out->started = 1;
      *nextPhase = 3;
      break;
    // Every step before "Finished" is one status poll; after "Finished" the phase becomes 4
    // whether or not logs are collected, so the rest of the script runs once.
    case 3: {
      wchar_t status[32] = {};
      std::uint32_t length = 32;
      // `status` starts as all zeros, so a call that writes nothing reads as an empty text and the
      // polling goes on.
      CallSlot<bool>(12, static_cast<wchar_t*>(status), &length);
      ++out->statusPolls;
      CopyWide(out->lastStatus, 32, status);
      if (std::wcscmp(status, L"Finished") != 0) break;
      out->sawFinished = 1;
      // The result and the failure flag are written straight into the record copy; resultReported
      // keeps what slot 13 answered.
      out->resultReported = CallSlot<bool>(13, &out->result, &out->failed) ? 1 : 0;
      std::uint32_t durationLength = 64;
      CallSlot<bool>(6, static_cast<wchar_t*>(out->duration), &durationLength);
      if (script.collectLogs) {
        std::uint32_t needed = 0;
        // Three calls to slot 7: with no buffer to learn the needed length, then with a length one
        // short to see how the short buffer is answered, then with the full length; needed 120
        // passes 119, and whatever comes back is kept in shortLogsLength.
        CallSlot<bool>(7, static_cast<wchar_t*>(nullptr), &needed);
        out->neededLogsLength = needed;
        wchar_t logs[4096] = {};
        std::uint32_t shortLength = needed - 1;
        out->shortLogsReturned = CallSlot<bool>(7, static_cast<wchar_t*>(logs), &shortLength) ? 1 : 0;
        out->shortLogsLength = shortLength;
        std::uint32_t fullLength = needed;
        out->logsReturned = CallSlot<bool>(7, static_cast<wchar_t*>(logs), &fullLength) ? 1 : 0;
        CopyWide(out->logs, 4096, logs);
        if (script.stopAfterLogs) {
          // Reached only when both collectLogs and stopAfterLogs are set.
          CallSlot<void>(5);  // CMPStopTest
          out->stopped = 1;
        }
      }
      *nextPhase = 4;
      break;
    }
    default:
      break;  // done
  }
}

void ThreadMain() {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    // The quit flag is checked before the step flag, so a step requested while StopThread runs is
    // dropped.
    g_cv.wait(lock, [] { return g_stepRequested || g_quit; });
    if (g_quit) return;
    g_stepRequested = false;
    ++g_record.steps;
    // Script and phase are copied under the lock, so DoStep works on a snapshot;
    // ZfHarnessConfigure stops this thread before it changes them.
    const ZfHarnessScript script = g_script;
    const int phase = g_phase;
    bool startNow = false;
    if (phase == 2 && script.startSlot != 0) {
      startNow = g_idleSteps >= script.idleStepsBeforeStart;
      if (!startNow) ++g_idleSteps;
    }
    // DoStep fills a copy with the lock released, because the client it calls may call back into
    // the process object, whose methods take g_mutex.
    ZfHarnessRecord record = g_record;
    lock.unlock();
    int next = phase;
    DoStep(script, phase, startNow, &record, &next);
    lock.lock();
    // Fields that the process object's callbacks may have changed during the step are taken from
    // g_record again, so writing the copy back loses none of them; a new field changed by those
    // callbacks must be added to this list.
    record.steps = g_record.steps;
    record.powerCycleCalls = g_record.powerCycleCalls;  // changed by the tool's thread only
    record.powerCycleResult = g_record.powerCycleResult;
    record.cycleEvents = g_record.cycleEvents;
    record.lastCycle = g_record.lastCycle;
    record.lastCycleValue = g_record.lastCycleValue;
    record.events = g_record.events;
    record.lastFirst = g_record.lastFirst;
    record.lastSecond = g_record.lastSecond;
    record.processReleased = g_record.processReleased;
    g_record = record;
    g_phase = next;
    // Releases the ZfHarnessStep that is waiting for this step.
    g_stepDone = true;
    g_cv.notify_all();
  }
}

void StopThread() {
  // The thread is moved out under the lock and joined without it, since ThreadMain must take
  // g_mutex to see g_quit and return; g_quit is cleared afterwards so a later attach starts a
  // thread that runs.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_threadRunning) return;
    g_quit = true;
    g_threadRunning = false;
    thread = std::move(g_thread);
  }
  g_cv.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_quit = false;
}

struct StopAtExit {
  // Joins the thread at static destruction; destroying a std::thread that is still joinable would
  // call std::terminate.
  ~StopAtExit() { StopThread(); }
} g_stopAtExit;

// --- process object -------------------------------------------------------

CmpProcess g_process;

ZfHResult ZF_STDCALL ProcessQueryInterface(CmpProcess* self, const ZfGuid* iid, void** out) {
  if (!out) return kZfPointer;
  // A successful query counts one more reference, which ProcessRelease later takes back.
  if (iid && (SameGuid(*iid, kCmpProcessInterfaceId) || SameGuid(*iid, kUnknownInterfaceId))) {
    *out = self;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_processRefs;
    return kZfOk;
  }
  *out = nullptr;
  return kZfNoInterface;
}
std::uint32_t ZF_STDCALL ProcessAddRef(CmpProcess*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return ++g_processRefs;
}
std::uint32_t ZF_STDCALL ProcessRelease(CmpProcess*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The count never goes below zero, and processReleased is set only when it reaches zero.
  if (g_processRefs > 0 && --g_processRefs == 0) g_record.processReleased = 1;
  return g_processRefs;
}
bool ZF_STDCALL ProcessAttach(CmpProcess*, ICMPClient* client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Recorded even when the script refuses the attach; a refusal stores no client and starts no
  // thread, so ZfHarnessStep then returns 0.
  g_record.attached = 1;
  if (!g_script.attachResult) return false;
  g_client = client;
  // A second attach replaces the client but starts no second thread.
  if (!g_threadRunning) {
    g_threadRunning = true;
    g_thread = std::thread(ThreadMain);
  }
  return true;
}
bool ZF_STDCALL ProcessCycleEvent(CmpProcess*, std::int32_t cycle, std::int32_t value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Callbacks such as this one run on the tool's thread and write g_record directly; ThreadMain
  // carries these fields over when it writes its copy back.
  ++g_record.cycleEvents;
  g_record.lastCycle = cycle;
  g_record.lastCycleValue = value;
  return true;
}
bool ZF_STDCALL ProcessEvent(CmpProcess*, std::int32_t first, std::int32_t second) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_record.events;
  g_record.lastFirst = first;
  g_record.lastSecond = second;
  return true;
}
bool ZF_STDCALL ProcessResultBeforePowerCycle(CmpProcess*, std::int32_t result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_record.powerCycleCalls;
  g_record.powerCycleResult = result;
  return true;
}

// The entries sit in slot order, so the slot numbers of the process object in the header (3
// attach, 4 cycle event, 5 event, 6 power cycle) come from this order.
const CmpProcessVtbl kProcessVtbl = {ProcessQueryInterface,
                                     ProcessAddRef,
                                     ProcessRelease,
                                     ProcessAttach,
                                     ProcessCycleEvent,
                                     ProcessEvent,
                                     ProcessResultBeforePowerCycle};

// --- class factory ----------------------------------------------------------

ZfClassFactory g_factory;

ZfHResult ZF_STDCALL FactoryQueryInterface(ZfClassFactory* self, const ZfGuid* iid, void** out) {
  if (!out) return kZfPointer;
  if (iid && (SameGuid(*iid, kClassFactoryInterfaceId) || SameGuid(*iid, kUnknownInterfaceId))) {
    *out = self;
    return kZfOk;
  }
  *out = nullptr;
  return kZfNoInterface;
}
// Constant counts: the factory is a static object.
std::uint32_t ZF_STDCALL FactoryAddRef(ZfClassFactory*) { return 2; }
std::uint32_t ZF_STDCALL FactoryRelease(ZfClassFactory*) { return 1; }  // static object
ZfHResult ZF_STDCALL FactoryCreateInstance(ZfClassFactory*, void* outer, const ZfGuid* iid, void** out) {
  if (!out) return kZfPointer;
  *out = nullptr;
  if (outer) return static_cast<ZfHResult>(0x80040110u);  // no aggregation
  // The interface is checked before the lock; the count is then set to 1 directly rather than
  // through ProcessQueryInterface, which would add one.
  if (!iid || !(SameGuid(*iid, kCmpProcessInterfaceId) || SameGuid(*iid, kUnknownInterfaceId)))
    return kZfNoInterface;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A script with createObject 0 makes the factory fail.
  if (!g_script.createObject) return kZfFail;
  g_process.vtbl = &kProcessVtbl;
  g_processRefs = 1;
  *out = &g_process;
  return kZfOk;
}
ZfHResult ZF_STDCALL FactoryLockServer(ZfClassFactory*, std::int32_t) { return kZfOk; }

const ZfClassFactoryVtbl kFactoryVtbl = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                         FactoryCreateInstance, FactoryLockServer};

}  // namespace

ZF_EXPORT ZfHResult ZF_STDCALL DllGetClassObject(const ZfGuid* classId, const ZfGuid* interfaceId,
                                                 void** out) {
  if (!out) return kZfPointer;
  *out = nullptr;
  // Only the process class is served; the vtable is set on each call, before the factory is handed
  // out.
  if (!classId || !SameGuid(*classId, kCmpProcessClassId)) return kZfClassNotAvailable;
  g_factory.vtbl = &kFactoryVtbl;
  return FactoryQueryInterface(&g_factory, interfaceId, out);
}

// The component never agrees to unload, so the state that HarnessControl reads through the same
// module stays in place.
ZF_EXPORT ZfHResult ZF_STDCALL DllCanUnloadNow() { return kZfFalse; }

ZF_EXPORT void ZfHarnessConfigure(const ZfHarnessScript* script) {
  // The thread is stopped first so no step runs against the old script; a null script gives the
  // defaults, and the record, made only of integers and wide arrays, is zeroed.
  StopThread();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = script ? *script : ZfHarnessScript{};
  std::memset(&g_record, 0, sizeof g_record);
  g_client = nullptr;
  g_phase = 0;
  g_idleSteps = 0;
  g_stepRequested = g_stepDone = false;
}

ZF_EXPORT std::int32_t ZfHarnessStep() {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_threadRunning) return 0;
  // g_stepDone is cleared before the request so the wait cannot be satisfied by the previous
  // step's flag.
  g_stepDone = false;
  g_stepRequested = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_stepDone; });
  return 1;
}

ZF_EXPORT void ZfHarnessGetRecord(ZfHarnessRecord* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Copied under the lock so that the record is not read halfway through a step's write-back.
  if (record) *record = g_record;
}
