// The simulator: the drives, the virtual clock, faults and the wire trace.
// Its device back end (paths, handles, IOCTLs) is the Windows request front
// end, sim/frontends/windows/device_backend.cpp.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "sim/drive/bytes.h"
#include "sim/protocol/request.h"
#include "sim/sim.h"

namespace sim {

using detail::IoctlContext;

namespace {

// Milliseconds on the monotonic steady clock; only differences are meaningful, which is why NowMs
// subtracts realStartMs_, taken at construction.
std::int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

// ASCII-only lowercasing: bytes outside 'A'..'Z' are left as they are, so non-ASCII path bytes
// compare exactly in Matches.
std::string ToLower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace detail

// Two digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF"; an empty span gives an empty
// string.
std::string HexString(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

Simulator::Simulator() : Simulator(SimulatorOptions{}) {}

// Taking the real-time origin here makes real-time NowMs count from construction; the runner keeps
// a reference to this simulator and is owned by it.
Simulator::Simulator(SimulatorOptions options) : options_(options) {
  realStartMs_ = RealMs();
  runner_ = std::make_unique<SimCommandRunner>(*this, options_.runnerOutput, options_.pauseInput);
}

// Uninstalls only when installed, so a simulator that was never installed, or was already
// uninstalled, leaves the platform hooks untouched; StopTrace then flushes and releases any trace.
Simulator::~Simulator() {
  if (installed_) Uninstall();
  StopTrace();
}

// Drives are held by unique_ptr, so growing drives_ never moves them and returned references stay
// valid. When CreatePersonality returns null (empty or unknown family), the drive has no
// personality and its vendor keys are not applied.
Drive& Simulator::AddDrive(const DriveConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  drives_.push_back(std::make_unique<Drive>(*this, config));
  Drive& d = *drives_.back();
  if (auto p = CreatePersonality(config)) {
    d.SetPersonality(std::move(p));
    d.GetPersonality()->ApplyKeys(d, config.vendor);
  }
  return d;
}

// Searches by each drive's own number, not its position; the first match wins.
Drive* Simulator::FindDrive(int number) {
  for (auto& d : drives_)
    if (d->Number() == number) return d.get();
  return nullptr;
}

void Simulator::Install() {
  platform::InstallDeviceBackend(this);
  platform::InstallClock(this);
  if (options_.installRunner) platform::InstallCommandRunner(runner_.get());
  installed_ = true;
}

void Simulator::Uninstall() {
  platform::InstallDeviceBackend(nullptr);
  platform::InstallClock(nullptr);
  if (options_.installRunner) platform::InstallCommandRunner(nullptr);
  installed_ = false;
}

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

std::uint64_t Simulator::NowMs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Virtual time moves only through Advance, which Sleep also calls.
  if (options_.realtime) return static_cast<std::uint64_t>(RealMs() - realStartMs_);
  return virtualMs_;
}

// In real-time mode this blocks the calling thread and leaves virtualMs_ unchanged.
void Simulator::Advance(std::uint64_t milliseconds) {
  if (options_.realtime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  virtualMs_ += milliseconds;
}

// The sleep is counted and traced under the lock, and Advance runs after the scope closes, so a
// real-time sleep does not hold the mutex. A sequence number is used even when no trace is
// attached, because TraceLine then does nothing.
void Simulator::Sleep(std::uint32_t milliseconds) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sleptMs_ += milliseconds;
    std::ostringstream line;
    line << "{\"seq\":" << ++seq_ << ",\"ev\":\"sleep\",\"ms\":" << milliseconds << "}";
    TraceLine(line.str());
  }
  Advance(milliseconds);
}

// Virtual ticks start at startTickCount and wrap at 2^32 through the cast, as GetTickCount does:
// with the default 1000000, after 2500 virtual ms the count is 1002500. Real-time mode returns the
// low 32 bits of the steady clock.
std::uint32_t Simulator::TickCount() {
  if (options_.realtime) return static_cast<std::uint32_t>(RealMs());
  return static_cast<std::uint32_t>(options_.startTickCount + NowMs());
}

std::int64_t Simulator::UnixTime() {
  if (options_.realtime)
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  // Only whole virtual seconds count: after 1999 ms this is still the start time, and after 2000
  // ms it is the start plus 2.
  return options_.startUnixTime + static_cast<std::int64_t>(NowMs() / 1000);
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

bool Simulator::TraceToFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Truncates an existing file. If the open fails, false is returned and the current trace target
  // is kept; on success the previously owned file is destroyed and the start line is written
  // first.
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!*file) return false;
  traceFile_ = std::move(file);
  trace_ = traceFile_.get();
  TraceStart();
  return true;
}

// The caller keeps ownership of stream, and it must stay alive until StopTrace or the next
// TraceTo, because TraceLine writes through it.
void Simulator::TraceTo(std::ostream* stream) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  traceFile_.reset();
  trace_ = stream;
  if (trace_) TraceStart();
}

void Simulator::StopTrace() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (trace_) trace_->flush();
  trace_ = nullptr;
  traceFile_.reset();
}

// The start line has no seq and does not advance seq_.
void Simulator::TraceStart() {
  std::ostringstream line;
  line << "{\"ev\":\"start\",\"ptr_bits\":" << platform::kPointerBits << "}";
  TraceLine(line.str());
}

std::uint64_t Simulator::TraceEvent(const std::string& event, const std::string& fields) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Numbered even without a trace, so sequence numbers are the same whether tracing is on or off.
  // Only the event name is escaped; fields are inserted raw and must already be valid JSON
  // members.
  const std::uint64_t seq = ++seq_;
  if (trace_) {
    std::ostringstream line;
    line << "{\"seq\":" << seq << ",\"ev\":\"" << detail::JsonEscape(event) << "\"";
    if (!fields.empty()) line << "," << fields;
    line << "}";
    TraceLine(line.str());
  }
  return seq;
}

void Simulator::TraceLine(const std::string& line) {
  if (!trace_) return;
  *trace_ << line << '\n';
  // Flushing every line keeps the output complete up to the last event if the process stops
  // abruptly.
  trace_->flush();
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

int Simulator::AddFault(Fault fault) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An nth of 0 counts as 1, so the fault acts from its first match. The returned id is the index
  // into faults_; ClearFaults ends all ids, and FaultStatus then returns default stats.
  if (fault.nth == 0) fault.nth = 1;
  faults_.push_back({std::move(fault), {}});
  return static_cast<int>(faults_.size()) - 1;
}

bool Simulator::AddFault(std::string_view text, std::string* error) {
  Fault f;
  if (!ParseFault(text, &f, error)) return false;
  AddFault(std::move(f));
  return true;
}

void Simulator::ClearFaults() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  faults_.clear();
}

FaultStats Simulator::FaultStatus(int id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id < 0 || id >= static_cast<int>(faults_.size())) return {};
  return faults_[id].stats;
}

namespace {

// Every field the fault sets must agree with the command, and unset fields match anything. A fault
// without a kind never matches opens. ATA fields match only taskfile commands and NVMe fields only
// commands with NVMe data. subCode is compared with the ATA sub code or the low 16 bits of CDW15,
// and with neither it never matches. The predicate runs last.
bool Matches(const Fault& f, const DecodedCommand& c) {
  if (f.kind) {
    if (*f.kind != c.kind) return false;
  } else if (c.kind == CommandKind::kOpen) {
    return false;  // opens are matched only by faults naming kind=open
  }
  if (f.transport && (!c.transport || *f.transport != *c.transport)) return false;
  if (f.ioctl && *f.ioctl != c.ioctl) return false;
  if (f.drive && *f.drive != c.driveNumber) return false;
  if (f.path && detail::ToLower(*f.path) != detail::ToLower(c.path)) return false;
  const bool ata = c.kind == CommandKind::kAtaTaskfile;
  if (f.ataCommand && (!ata || *f.ataCommand != c.ata.command)) return false;
  if (f.features && (!ata || *f.features != c.ata.features)) return false;
  if (f.nvmeOpcode && (!c.hasNvme || *f.nvmeOpcode != c.NvmeOpcode())) return false;
  if (f.cdw10 && (!c.hasNvme || *f.cdw10 != c.Cdw(10))) return false;
  if (f.cdw14 && (!c.hasNvme || *f.cdw14 != c.Cdw(14))) return false;
  if (f.subCode) {
    if (ata) {
      if (*f.subCode != c.ata.SubCode()) return false;
    } else if (c.hasNvme) {
      if (*f.subCode != (c.Cdw(15) & 0xFFFF)) return false;
    } else {
      return false;
    }
  }
  if (f.predicate && !f.predicate(c)) return false;
  return true;
}

// A fault with none of these only adds its delay and is never chosen as the outcome's fault.
bool HasEffect(const Fault& f) {
  return f.winError || f.ataError || f.nvmeStatus || f.sense || f.srbReturnCode || f.drop;
}

}  // namespace

// Every matching fault counts the match, even when it does not fire. A one-shot fault fires only
// on the nth match; with every, it fires on each match from the nth on, up to times firings (0: no
// limit). For example nth=2, every, times=2 fires on matches 2 and 3 but not 4. Delays of all
// firing faults add up, and the first firing fault with an effect, in order of adding, becomes the
// outcome's fault. That pointer points into faults_, so AddFault or ClearFaults can invalidate it.
Simulator::FaultOutcome Simulator::CheckFaults(const DecodedCommand& cmd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FaultOutcome outcome;
  for (FaultEntry& e : faults_) {
    if (!Matches(e.fault, cmd)) continue;
    const std::uint32_t n = ++e.stats.matched;
    bool fire = e.fault.every ? n >= e.fault.nth : n == e.fault.nth;
    if (fire && e.fault.every && e.fault.times != 0 && e.stats.fired >= e.fault.times) fire = false;
    if (!fire) continue;
    ++e.stats.fired;
    outcome.delayMs += e.fault.delayMs;
    if (!outcome.fault && HasEffect(e.fault)) outcome.fault = &e.fault;
  }
  return outcome;
}

void Simulator::ClearLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.clear();
  for (auto& d : drives_) d->ClearLog();
}

void Simulator::Record(Drive* drive, DecodedCommand& cmd) {
  if (drive) {
    // The drive number is stamped before either log takes the command. Without a drive, the
    // command goes only to the simulator's log, with whatever driveNumber it arrived with.
    cmd.driveNumber = drive->Number();
    drive->Record(cmd);
  }
  log_.push_back(cmd);
}

}  // namespace sim
