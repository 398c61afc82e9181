// The test harness component: a stand-in for the external "VOROzerer.dll"
// built as a shared library of that name. It creates the process object,
// attaches to the tool's client through slot 3 and then drives the client
// from its own thread, one scripted action per step. Tests make the step
// happen inside the virtual clock's Sleep (ZfHarnessStep), so the tool's
// waits see the harness act without any real time passing.
#pragma once

#include <cstdint>

extern "C" {

struct ZfHarnessScript {
  std::int32_t createObject = 1;          // the class factory creates the process object
  std::int32_t attachResult = 1;          // what slot 3 (attach) answers
  std::int32_t startSlot = 4;             // CMPStartTest through slot 3 or 4; 0: never start
  std::int32_t idleStepsBeforeStart = 0;  // steps between CMPAddDisk and CMPStartTest
  std::int32_t cycle = 7;
  std::int32_t collectLogs = 1;    // collect the logs once the status reads "Finished"
  std::int32_t stopAfterLogs = 1;  // then CMPStopTest
  wchar_t testName[64] = L"fw-update";
  wchar_t configPath[512] = L"";
  wchar_t devicePath[256] = L"";
};

struct ZfHarnessRecord {
  std::int32_t attached;
  std::int32_t processReleased;
  std::int32_t steps;
  std::int32_t queryStateValue;
  std::int32_t started;
  std::int32_t statusPolls;
  wchar_t lastStatus[32];
  std::int32_t sawFinished;
  std::int32_t resultReported;  // slot 13 answered true
  std::int32_t result;
  std::int32_t failed;
  wchar_t duration[64];
  std::int32_t shortLogsReturned;  // slot 7 with a buffer one character short
  std::uint32_t shortLogsLength;   // the length it reported back
  std::uint32_t neededLogsLength;  // the length asked with no buffer
  std::int32_t logsReturned;
  wchar_t logs[4096];
  std::int32_t stopped;
  std::int32_t powerCycleCalls;  // process object slot 6
  std::int32_t powerCycleResult;
  std::int32_t cycleEvents;  // slot 4
  std::int32_t lastCycle;
  std::int32_t lastCycleValue;
  std::int32_t events;  // slot 5
  std::int32_t lastFirst;
  std::int32_t lastSecond;
};

// Resets the component (stops its thread, clears the record) and sets the
// script for the next attach.
void ZfHarnessConfigure(const ZfHarnessScript* script);
// Lets the harness thread perform its next action and waits for it;
// returns 0 when no client is attached.
std::int32_t ZfHarnessStep();
void ZfHarnessGetRecord(ZfHarnessRecord* record);

using ZfHarnessConfigureFn = void (*)(const ZfHarnessScript*);
using ZfHarnessStepFn = std::int32_t (*)();
using ZfHarnessGetRecordFn = void (*)(ZfHarnessRecord*);
}
