// The binary interface between zentrafw and the test-harness component
// "VOROzerer.dll": a COM in-process server. The component exports
// DllGetClassObject and DllCanUnloadNow; its class factory creates the
// harness's process object, which the tool attaches to its own client
// object (ICMPClient). Both sides call each other through vtables, so the
// order of the operations below is the contract; wide texts are wchar_t
// (UTF-16 on Windows).
#pragma once

#include <cstdint>

#include "platform/platform.h"  // ZF_STDCALL

struct ZfGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(ZfGuid) == 16);

inline bool SameGuid(const ZfGuid& a, const ZfGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

using ZfHResult = std::int32_t;
inline constexpr ZfHResult kZfOk = 0;
inline constexpr ZfHResult kZfFalse = 1;
inline constexpr ZfHResult kZfNoInterface = static_cast<ZfHResult>(0x80004002u);
inline constexpr ZfHResult kZfPointer = static_cast<ZfHResult>(0x80004003u);
inline constexpr ZfHResult kZfFail = static_cast<ZfHResult>(0x80004005u);
inline constexpr ZfHResult kZfClassNotAvailable = static_cast<ZfHResult>(0x80040111u);

// f6a8b1a5-3a33-415d-a477-a15cc7912c69: the harness's process class.
inline constexpr ZfGuid kCmpProcessClassId = {
    0xf6a8b1a5u, 0x3a33, 0x415d, {0xa4, 0x77, 0xa1, 0x5c, 0xc7, 0x91, 0x2c, 0x69}};
// 327dd770-5393-4be0-96ab-077d73d1d1d2: the process object's interface.
inline constexpr ZfGuid kCmpProcessInterfaceId = {
    0x327dd770u, 0x5393, 0x4be0, {0x96, 0xab, 0x07, 0x7d, 0x73, 0xd1, 0xd1, 0xd2}};
// The standard IUnknown and IClassFactory interface identifiers.
inline constexpr ZfGuid kUnknownInterfaceId = {0x00000000u, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr ZfGuid kClassFactoryInterfaceId = {0x00000001u, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The tool's side: the operations the harness calls (slots 0 to 8, 10 to
// 13) and the one the tool calls itself (slot 9). Declared in slot order;
// GCC and MinGW lay virtual functions out in declaration order, the two
// CMPStartTest overloads included. Slots 12 and 13 follow the harness's
// fixed ones: through them the harness reads the run's status text and
// result.
class ICMPClient {
 public:
  virtual void ZF_STDCALL CMPAddDisk(const wchar_t* disk) = 0;                              // 0
  virtual void ZF_STDCALL CMPPreStart(const wchar_t* name, const wchar_t* configPath) = 0;  // 1
  virtual bool ZF_STDCALL QueryState(std::int32_t* state) = 0;                              // 2
  virtual void ZF_STDCALL CMPStartTest(std::int32_t cycle, std::int32_t unused1,            // 3
                                       std::int32_t unused2) = 0;
  virtual void ZF_STDCALL CMPStartTest(std::int32_t cycle) = 0;  // 4
  virtual void ZF_STDCALL CMPStopTest() = 0;                     // 5
  // Writes "Duration:..." into `buffer` (`*length` characters); false and
  // the needed length (terminator included) when it does not fit.
  virtual bool ZF_STDCALL GetDuration(wchar_t* buffer, std::uint32_t* length) = 0;  // 6
  // The log file paths, each followed by "\n"; false and the needed length
  // (terminator included) when `*length` characters do not hold them.
  virtual bool ZF_STDCALL CMPGetLogs(wchar_t* buffer, std::uint32_t* length) = 0;  // 7
  virtual bool ZF_STDCALL Acknowledge() = 0;                                       // 8
  virtual int ZF_STDCALL Init(int argc, char** argv, const char* versionLabel,     // 9
                              const char* configFileName) = 0;
  virtual bool ZF_STDCALL ForwardCycleEvent(std::int32_t value) = 0;                  // 10
  virtual bool ZF_STDCALL ForwardEvent(std::int32_t first, std::int32_t second) = 0;  // 11
  // "testing" while the run finishes, "Finished" at its end (same length
  // rules as CMPGetLogs).
  virtual bool ZF_STDCALL GetStatusText(wchar_t* buffer, std::uint32_t* length) = 0;  // 12
  // The result and failed values the run reported; false before a report.
  virtual bool ZF_STDCALL GetResult(std::int32_t* result, std::int32_t* failed) = 0;  // 13

 protected:
  ~ICMPClient() = default;  // the harness never destroys the client
};

// The harness's side: IClassFactory and the process object, as plain
// vtables.
struct ZfClassFactory;
struct ZfClassFactoryVtbl {
  ZfHResult(ZF_STDCALL* QueryInterface)(ZfClassFactory* self, const ZfGuid* interfaceId, void** out);
  std::uint32_t(ZF_STDCALL* AddRef)(ZfClassFactory* self);
  std::uint32_t(ZF_STDCALL* Release)(ZfClassFactory* self);
  ZfHResult(ZF_STDCALL* CreateInstance)(ZfClassFactory* self, void* outer, const ZfGuid* interfaceId,
                                        void** out);
  ZfHResult(ZF_STDCALL* LockServer)(ZfClassFactory* self, std::int32_t lock);
};
struct ZfClassFactory {
  const ZfClassFactoryVtbl* vtbl;
};

struct CmpProcess;
struct CmpProcessVtbl {
  ZfHResult(ZF_STDCALL* QueryInterface)(CmpProcess* self, const ZfGuid* interfaceId, void** out);  // 0
  std::uint32_t(ZF_STDCALL* AddRef)(CmpProcess* self);                                             // 1
  std::uint32_t(ZF_STDCALL* Release)(CmpProcess* self);                                            // 2
  bool(ZF_STDCALL* Attach)(CmpProcess* self, ICMPClient* client);                                  // 3
  bool(ZF_STDCALL* CycleEvent)(CmpProcess* self, std::int32_t cycle, std::int32_t value);          // 4
  bool(ZF_STDCALL* Event)(CmpProcess* self, std::int32_t first, std::int32_t second);              // 5
  bool(ZF_STDCALL* ResultBeforePowerCycle)(CmpProcess* self, std::int32_t result);                 // 6
};
struct CmpProcess {
  const CmpProcessVtbl* vtbl;
};

// The component's exported entry points.
using DllGetClassObjectFn = ZfHResult(ZF_STDCALL*)(const ZfGuid* classId, const ZfGuid* interfaceId,
                                                   void** out);
using DllCanUnloadNowFn = ZfHResult(ZF_STDCALL*)();
