// The simulated machine: the drives, the device back end the program is
// run against (handles and IOCTLs), the clock (virtual by default), the
// faults, the wire trace, and the command runner that answers the disk
// queries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sim/drive/command.h"
#include "sim/drive/config.h"
#include "sim/drive/drive.h"
#include "sim/drive/fault.h"

namespace sim {

struct SimulatorOptions {
  bool realtime = false;                    // real sleeps and clock instead of the virtual clock
  std::uint32_t startTickCount = 1000000;   // virtual GetTickCount at start
  std::int64_t startUnixTime = 1767225600;  // virtual time at start (2026-01-01 00:00:00 UTC)
  bool installRunner = true;                // Install() also installs the SimCommandRunner
  // Streams of the SimCommandRunner (null: stdout / stdin). Tests that run
  // the whole program should give "pause" an input that ends at once.
  std::FILE* runnerOutput = nullptr;
  std::FILE* pauseInput = nullptr;
};

class Simulator : public platform::DeviceBackend, public platform::Clock {
 public:
  Simulator();
  explicit Simulator(SimulatorOptions options);
  ~Simulator() override;  // uninstalls itself when installed
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Drives. References stay valid for the simulator's lifetime.
  Drive& AddDrive(const DriveConfig& config);
  Drive* FindDrive(int number);
  Drive& DriveAt(std::size_t index) { return *drives_.at(index); }
  std::size_t DriveCount() const { return drives_.size(); }

  // Installs / removes this simulator as the platform's device back end,
  // clock and (unless options say otherwise) command runner.
  void Install();
  void Uninstall();
  bool Installed() const { return installed_; }
  class Guard {
   public:
    explicit Guard(Simulator& sim) : sim_(sim) { sim_.Install(); }
    ~Guard() { sim_.Uninstall(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Simulator& sim_;
  };

  // platform::DeviceBackend
  platform::Handle Open(const char* path) override;
  bool Close(platform::Handle handle) override;
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override;

  // platform::Clock
  void Sleep(std::uint32_t milliseconds) override;
  std::uint32_t TickCount() override;
  std::int64_t UnixTime() override;
  // Virtual milliseconds since the simulator started (real ones in real-time mode).
  std::uint64_t NowMs() const;
  // Total of all Sleep calls (what the run would have waited).
  std::uint64_t SleptMs() const { return sleptMs_; }
  // Moves the virtual clock (in real-time mode: sleeps).
  void Advance(std::uint64_t milliseconds);
  bool Realtime() const { return options_.realtime; }

  // The command runner Install() puts in place.
  SimCommandRunner& Runner() { return *runner_; }

  // Handles.
  std::size_t OpenHandleCount() const { return handles_.size(); }
  std::vector<std::string> OpenPaths() const;
  std::uint64_t OpenCount() const { return opens_; }  // successful opens so far

  // Faults.
  int AddFault(Fault fault);  // returns its id
  bool AddFault(std::string_view text, std::string* error);
  void ClearFaults();
  FaultStats FaultStatus(int id) const;

  // Wire trace (JSON Lines). The first line is {"ev":"start","ptr_bits":64}.
  bool TraceToFile(const std::string& path);
  void TraceTo(std::ostream* stream);  // nullptr stops
  void StopTrace();

  // Every decoded command, all drives (and commands that found no drive).
  const std::vector<DecodedCommand>& Commands() const { return log_; }
  void ClearLog();

  // --- used by the transports ---
  struct FaultOutcome {
    const Fault* fault = nullptr;  // the fault whose effect applies (not a pure delay)
    std::uint32_t delayMs = 0;
  };
  FaultOutcome CheckFaults(const DecodedCommand& cmd);
  void Record(Drive* drive, DecodedCommand& cmd);
  std::uint64_t CurrentSeq() const { return seq_; }
  // A trace line of a served front end: {"seq":N,"ev":"<event>",<fields>}
  // (fields: JSON members without braces, may be empty). Returns N.
  std::uint64_t TraceEvent(const std::string& event, const std::string& fields);

 private:
  struct OpenObject {
    enum class Type { kDrive, kPort } type = Type::kDrive;
    Drive* drive = nullptr;
    int port = -1;
    std::string path;
  };
  bool DispatchIoctl(OpenObject& object, std::uint32_t code, std::vector<std::uint8_t>& buffer,
                     std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned,
                     std::uint32_t* error, std::span<std::uint8_t>* direct);
  bool PortExists(int port) const;
  void TraceLine(const std::string& line);
  void TraceStart();

  SimulatorOptions options_;
  std::vector<std::unique_ptr<Drive>> drives_;
  std::map<platform::Handle, OpenObject> handles_;
  platform::Handle nextHandle_ = 0x1000;
  std::uint64_t opens_ = 0;
  bool installed_ = false;
  std::unique_ptr<SimCommandRunner> runner_;

  std::uint64_t virtualMs_ = 0;
  std::uint64_t sleptMs_ = 0;
  std::int64_t realStartMs_ = 0;

  struct FaultEntry {
    Fault fault;
    FaultStats stats;
  };
  std::vector<FaultEntry> faults_;

  std::ostream* trace_ = nullptr;
  std::unique_ptr<std::ostream> traceFile_;
  std::uint64_t seq_ = 0;
  std::vector<DecodedCommand> log_;
  mutable std::recursive_mutex mutex_;
};

// ---------------------------------------------------------------------------
// The command runner of a simulated machine
// ---------------------------------------------------------------------------

// The two disk queries are answered from the simulator's drives in the order
// they were added ("\\.\PHYSICALDRIVE<n>" and model lines, CR LF ended);
// any other pipe command yields no output. "pause" prints "Press any key to
// continue . . . " and reads one character from `pauseInput` (stdin by
// default; end of input returns at once). "shutdown /r /t 0" is never run:
// a line saying so is printed. Every command line is remembered.
class SimCommandRunner : public platform::CommandRunner {
 public:
  explicit SimCommandRunner(Simulator& sim, std::FILE* output = nullptr, std::FILE* pauseInput = nullptr);
  std::unique_ptr<platform::LineReader> PipeOpen(const char* commandLine) override;
  int Shell(const char* commandLine) override;
  const std::vector<std::string>& CommandLines() const { return commandLines_; }

  static constexpr const char* kDeviceIdQuery =
      "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
      "DeviceID\"";
  static constexpr const char* kModelQuery =
      "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
      "Model\"";

 private:
  Simulator& sim_;
  std::FILE* output_;
  std::FILE* pauseInput_;
  std::vector<std::string> commandLines_;
};

// Hex text of bytes (upper case, no separators), as in the trace.
std::string HexString(std::span<const std::uint8_t> bytes);

}  // namespace sim
