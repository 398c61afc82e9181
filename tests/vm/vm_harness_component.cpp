// The harness component of the virtual-machine proof: placed next to
// zentrafw as "VOROzerer.dll", it makes the program (started without
// arguments) run in remote mode and hands it a drive the guest does not
// have, so that the real kernel's answer to opening it reaches the console.
//
// Unlike the component of the client tests, nothing steps it: on attach it
// starts its own thread, which announces the test (configuration path next
// to the component, drive "9"), starts it, waits for the status "Finished",
// collects the logs and stops the test, as the external harness does. Every
// wait is bounded, so a run that never finishes still ends.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "common/cmp_interfaces.h"

#define ZF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// PHYSICALDRIVE9: the guest has two disks.
constexpr wchar_t kAbsentDrive[] = L"9";
constexpr int kStatusPolls = 6000;  // 10 ms apart: one minute

// The directory this library was loaded from, with its separator.
std::wstring OwnDirectory() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) || !info.dli_fname) return L"./";
  const std::string path = info.dli_fname;
  const std::size_t last = path.rfind('/');
  const std::string directory = last == std::string::npos ? "./" : path.substr(0, last + 1);
  return std::wstring(directory.begin(), directory.end());
}

void RunTest(ICMPClient* client) {
  std::int32_t state = 0;
  client->QueryState(&state);
  const std::wstring config = OwnDirectory() + L"ZentraFwConfig.json";
  client->CMPPreStart(L"vm-absent-drive", config.c_str());
  client->CMPAddDisk(kAbsentDrive);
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
const CmpProcessVtbl kProcessVtbl = {ProcessQueryInterface, ProcessAddRef,         ProcessRelease,
                                     ProcessAttach,         ProcessCycleEvent,     ProcessEvent,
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
