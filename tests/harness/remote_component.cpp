// A self-driving harness component: placed next to the program as
// "VOROzerer.dll", it makes the program (started without arguments) run in
// remote mode, as the external harness does. Built twice: naming drive "9",
// which the virtual machine of scripts/vm-test.sh does not have (the real
// kernel's answer to opening it reaches the console), and naming drive "1",
// the simulated target of zentrafw-sim, for a whole remote-mode update (on
// Linux and, as a DLL, under Wine).
//
// Unlike the component of the client tests, nothing steps it: on attach it
// starts its own thread, which announces the test (configuration
// "./ZentraFwConfig.json": the log folder is the working directory), adds the drive, starts the test, waits
// for the status "Finished", collects the logs and stops the test. The thread is detached and holds nothing
// at unload, so the process ends by itself; every wait is bounded, so a run that never finishes still ends.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "common/cmp_interfaces.h"

#define ZF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The drive the component hands over (ZF_REMOTE_DRIVE: a wide text).
constexpr wchar_t kDrive[] = ZF_REMOTE_DRIVE;
constexpr int kStatusPolls = 6000;  // 10 ms apart: one minute

void RunTest(ICMPClient* client) {
  std::int32_t state = 0;
  client->QueryState(&state);
  client->CMPPreStart(L"remote-run", L"./ZentraFwConfig.json");
  client->CMPAddDisk(kDrive);
  client->CMPStartTest(std::int32_t{1});
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    wchar_t status[32] = {};
    std::uint32_t length = 32;
    if (client->GetStatusText(status, &length) && std::wcscmp(status, L"Finished") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static wchar_t logs[8192];
  std::uint32_t length = sizeof logs / sizeof logs[0];
  client->CMPGetLogs(logs, &length);
  client->CMPStopTest();
}

// One static process object and its factory; reference counts do not
// matter for an object that lives as long as the process.
CmpProcess g_process;
ZfClassFactory g_factory;

bool IsOneOf(const ZfGuid* id, const ZfGuid& wanted) {
  return id && (SameGuid(*id, wanted) || SameGuid(*id, kUnknownInterfaceId));
}

ZfHResult ZF_STDCALL ProcessQueryInterface(CmpProcess* self, const ZfGuid* id, void** out) {
  if (!out) return kZfPointer;
  *out = IsOneOf(id, kCmpProcessInterfaceId) ? self : nullptr;
  return *out ? kZfOk : kZfNoInterface;
}
std::uint32_t ZF_STDCALL ProcessAddRef(CmpProcess*) { return 2; }
std::uint32_t ZF_STDCALL ProcessRelease(CmpProcess*) { return 1; }
bool ZF_STDCALL ProcessAttach(CmpProcess*, ICMPClient* client) {
  std::thread(RunTest, client).detach();
  return true;
}
bool ZF_STDCALL ProcessCycleEvent(CmpProcess*, std::int32_t, std::int32_t) { return true; }
bool ZF_STDCALL ProcessEvent(CmpProcess*, std::int32_t, std::int32_t) { return true; }
bool ZF_STDCALL ProcessResultBeforePowerCycle(CmpProcess*, std::int32_t) { return true; }
const CmpProcessVtbl kProcessVtbl = {ProcessQueryInterface,
                                     ProcessAddRef,
                                     ProcessRelease,
                                     ProcessAttach,
                                     ProcessCycleEvent,
                                     ProcessEvent,
                                     ProcessResultBeforePowerCycle};

ZfHResult ZF_STDCALL FactoryQueryInterface(ZfClassFactory* self, const ZfGuid* id, void** out) {
  if (!out) return kZfPointer;
  *out = IsOneOf(id, kClassFactoryInterfaceId) ? self : nullptr;
  return *out ? kZfOk : kZfNoInterface;
}
std::uint32_t ZF_STDCALL FactoryAddRef(ZfClassFactory*) { return 2; }
std::uint32_t ZF_STDCALL FactoryRelease(ZfClassFactory*) { return 1; }
ZfHResult ZF_STDCALL FactoryCreateInstance(ZfClassFactory*, void* outer, const ZfGuid* id, void** out) {
  if (!out) return kZfPointer;
  *out = nullptr;
  if (outer) return static_cast<ZfHResult>(0x80040110u);  // no aggregation
  g_process.vtbl = &kProcessVtbl;
  return ProcessQueryInterface(&g_process, id, out);
}
ZfHResult ZF_STDCALL FactoryLockServer(ZfClassFactory*, std::int32_t) { return kZfOk; }
const ZfClassFactoryVtbl kFactoryVtbl = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                         FactoryCreateInstance, FactoryLockServer};

}  // namespace

ZF_EXPORT ZfHResult ZF_STDCALL DllGetClassObject(const ZfGuid* classId, const ZfGuid* interfaceId,
                                                 void** out) {
  if (!out) return kZfPointer;
  *out = nullptr;
  if (!classId || !SameGuid(*classId, kCmpProcessClassId)) return kZfClassNotAvailable;
  g_factory.vtbl = &kFactoryVtbl;
  return FactoryQueryInterface(&g_factory, interfaceId, out);
}

ZF_EXPORT ZfHResult ZF_STDCALL DllCanUnloadNow() { return kZfFalse; }
