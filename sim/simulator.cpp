// The simulator: device paths and handles, the IOCTL dispatcher, the
// virtual clock, faults and the wire trace.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "sim/sim_internal.h"

namespace sim {

using detail::IoctlContext;

namespace {

// Milliseconds on the steady clock, whose epoch is arbitrary, so only differences mean anything.
// NowMs subtracts realStartMs_ from it, while a realtime TickCount returns it unshifted, truncated
// to 32 bits.
std::int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Formats the value as "0x" and eight uppercase hex digits, e.g. 42 gives "0x0000002A". It is used
// for the trace's "code" field.
std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// "\\.\NAME" -> "NAME" (case kept); empty when the path is no device path.
std::string DeviceName(const std::string& path) {
  // At least five characters are required, so a bare prefix never yields an empty name. The prefix
  // is compared exactly, e.g. "\\.\PhysicalDrive0" gives "PhysicalDrive0".
  if (path.size() < 5 || path.compare(0, 4, "\\\\.\\") != 0) return {};
  return path.substr(4);
}

// Decimal digits only, no sign, no leading zeros (except "0" itself).
bool ParseDeviceNumber(const std::string& text, int* value) {
  // At most three digits, so values run from 0 to 999. "007" and "12a" are refused, and *value is
  // written only on success.
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

namespace detail {

// Lowers ASCII letters only; other bytes pass unchanged. Every case-insensitive path and letter
// comparison in the simulator goes through it.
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

// Scans the drives in the order they were added and collects those whose effective SCSI address
// has this port.
std::vector<Drive*> DrivesOnPort(Simulator& sim, int port) {
  std::vector<Drive*> drives;
  for (std::size_t i = 0; i < sim.DriveCount(); ++i) {
    Drive& d = sim.DriveAt(i);
    if (d.Config().EffectiveAddress().port == port) drives.push_back(&d);
  }
  return drives;
}

// Marks the request as checked, so the dispatcher will not look it up a second time. Any summed
// delay is applied first, even when no fault with an effect fired. A fault flagged afterDrive is
// parked in ctx.after and nullptr is returned, so the drive still executes the command.
const Fault* ApplyFaults(IoctlContext& ctx) {
  ctx.faultChecked = true;
  Simulator::FaultOutcome outcome = ctx.sim.CheckFaults(ctx.dc);
  if (outcome.delayMs) ctx.sim.Advance(outcome.delayMs);
  ctx.dc.faulted = outcome.fault != nullptr;
  ctx.fired = outcome.fault;
  if (outcome.fault && outcome.fault->afterDrive) {
    ctx.after = outcome.fault;
    return nullptr;
  }
  return outcome.fault;
}

namespace {

// True when the fault carries at least one effect kind that the caller's bitmask of kEffect flags
// says its transport can express.
bool EffectExists(const Fault& f, unsigned allowed) {
  return (f.ataError && (allowed & kEffectAta)) || (f.nvmeStatus && (allowed & kEffectNvme)) ||
         (f.sense && (allowed & kEffectSense)) || (f.srbReturnCode && (allowed & kEffectSrb));
}

}  // namespace

// With *failed false, nullptr means the drive should run, and non-null is a fault whose effect
// this transport expresses instead of running. With *failed true, the request has already been
// failed through Fail. After this call, ctx.after holds only an after-drive fault with an
// expressible effect and no Windows error. Any other after-drive fault moves to afterFail. With
// allowed 0, every fault that has an effect fails the request.
const Fault* FaultFor(IoctlContext& ctx, unsigned allowed, bool* failed) {
  *failed = false;
  const Fault* f = ApplyFaults(ctx);
  if (ctx.after && (ctx.after->winError || !EffectExists(*ctx.after, allowed))) {
    ctx.afterFail = ctx.after;
    ctx.after = nullptr;
  }
  if (!f) return nullptr;
  if (f->winError) {
    *failed = true;
    Fail(ctx, *f->winError, "injected fault: Windows error");
    return nullptr;
  }
  const bool applies = EffectExists(*f, allowed);
  if (!applies) {
    *failed = true;
    Fail(ctx, platform::kErrorIoDevice, "injected fault with no meaning on this transport");
    return nullptr;
  }
  return f;
}

}  // namespace detail

// Two uppercase hex digits per byte, e.g. {0x0A, 0xFF} gives "0AFF". An empty span gives an empty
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

// The real start time is captured here, so realtime NowMs counts from zero at construction. The
// command runner is built over this simulator with the options' output and pause streams.
Simulator::Simulator(SimulatorOptions options) : options_(options) {
  realStartMs_ = RealMs();
  runner_ = std::make_unique<SimCommandRunner>(*this, options_.runnerOutput, options_.pauseInput);
}

// Uninstall runs only if Install did, so a simulator that was never installed does not reset the
// platform hooks to null.
Simulator::~Simulator() {
  if (installed_) Uninstall();
  StopTrace();
}

// Drives are held by unique_ptr, so the returned reference stays valid as drives_ grows. The
// personality is optional, and its keys are applied only after it is attached to the drive.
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

// Returns the first drive with that number, or nullptr. It takes no lock itself; Open calls it
// while holding the mutex.
Drive* Simulator::FindDrive(int number) {
  for (auto& d : drives_)
    if (d->Number() == number) return d.get();
  return nullptr;
}

// Registers this simulator as the platform's device backend and clock. The command runner is
// registered only when installRunner is set, and Uninstall undoes the same set of hooks.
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
  // In realtime mode this is the real time elapsed since construction. Otherwise it is virtualMs_,
  // which only Advance moves.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (options_.realtime) return static_cast<std::uint64_t>(RealMs() - realStartMs_);
  return virtualMs_;
}

// In realtime mode, injected delays and Sleep take real time, and the sleep happens without
// holding the mutex. In virtual mode the counter just grows, e.g. 250 then 750 gives NowMs 1000.
void Simulator::Advance(std::uint64_t milliseconds) {
  if (options_.realtime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  virtualMs_ += milliseconds;
}

// The sleep is counted and traced under the lock, which consumes a sequence number even when no
// trace is open. The lock is released before Advance, so a realtime sleep never blocks other
// threads.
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

// Virtual ticks are startTickCount plus NowMs, truncated to 32 bits, so they wrap. For example,
// 0xFFFFFF00 plus 512 ms gives 0x00000100.
std::uint32_t Simulator::TickCount() {
  if (options_.realtime) return static_cast<std::uint32_t>(RealMs());
  return static_cast<std::uint32_t>(options_.startTickCount + NowMs());
}

// Virtual Unix time adds whole elapsed seconds only, e.g. 1999 ms adds 1.
std::int64_t Simulator::UnixTime() {
  if (options_.realtime)
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  return options_.startUnixTime + static_cast<std::int64_t>(NowMs() / 1000);
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

bool Simulator::TraceToFile(const std::string& path) {
  // The file is truncated. If it cannot be opened, the current trace is left as it was. On
  // success, the previous owned file is replaced and a start line is written.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!*file) return false;
  traceFile_ = std::move(file);
  trace_ = traceFile_.get();
  TraceStart();
  return true;
}

// The caller keeps ownership of the stream. Passing nullptr stops tracing without the flush that
// StopTrace does.
void Simulator::TraceTo(std::ostream* stream) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  traceFile_.reset();
  trace_ = stream;
  if (trace_) TraceStart();
}

// Flushes before dropping the stream, and closes any file owned by the simulator.
void Simulator::StopTrace() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (trace_) trace_->flush();
  trace_ = nullptr;
  traceFile_.reset();
}

// The start line carries no "seq". It records platform::kPointerBits, the width GetPointer reads
// from request blocks.
void Simulator::TraceStart() {
  std::ostringstream line;
  line << "{\"ev\":\"start\",\"ptr_bits\":" << platform::kPointerBits << "}";
  TraceLine(line.str());
}

// The sequence number advances whether or not a trace is open, so numbering is the same in traced
// and untraced runs. fields must be ready-made JSON members without braces; they are inserted
// verbatim.
std::uint64_t Simulator::TraceEvent(const std::string& event, const std::string& fields) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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

// Takes no lock. Every caller here already holds the mutex. Flushing after each line puts every
// event in the stream as soon as it happens.
void Simulator::TraceLine(const std::string& line) {
  if (!trace_) return;
  *trace_ << line << '\n';
  trace_->flush();
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

int Simulator::AddFault(Fault fault) {
  // An nth of 0 is treated as 1, so the first match fires. The returned id is the index into
  // faults_ and holds until ClearFaults, after which ids restart at 0.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fault.nth == 0) fault.nth = 1;
  faults_.push_back({std::move(fault), {}});
  return static_cast<int>(faults_.size()) - 1;
}

// If parsing fails, the fault list is untouched and *error describes the problem. The new fault's
// id is not returned.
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

// An unknown id returns zeroed stats, indistinguishable from a fault that never matched.
FaultStats Simulator::FaultStatus(int id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id < 0 || id >= static_cast<int>(faults_.size())) return {};
  return faults_[id].stats;
}

namespace {

// Every criterion the fault sets must agree, and criteria it leaves unset match anything. Opens
// match only faults that name kind=open, so a broad fault such as drive=1 does not also break
// opening the drive. A transport criterion never matches a command that has no transport.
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
  // The ATA command and features criteria can match only ATA taskfile commands.
  const bool ata = c.kind == CommandKind::kAtaTaskfile;
  if (f.ataCommand && (!ata || *f.ataCommand != c.ata.command)) return false;
  if (f.features && (!ata || *f.features != c.ata.features)) return false;
  if (f.nvmeOpcode && (!c.hasNvme || *f.nvmeOpcode != c.NvmeOpcode())) return false;
  if (f.cdw10 && (!c.hasNvme || *f.cdw10 != c.Cdw(10))) return false;
  if (f.cdw14 && (!c.hasNvme || *f.cdw14 != c.Cdw(14))) return false;
  // For ATA commands the sub-code comes from the registers; for NVMe it is CDW15's low 16 bits,
  // e.g. 0x00120034 gives 0x0034. Any other command fails a sub-code criterion.
  if (f.subCode) {
    if (ata) {
      if (*f.subCode != c.ata.SubCode()) return false;
    } else if (c.hasNvme) {
      if (*f.subCode != (c.Cdw(15) & 0xFFFF)) return false;
    } else {
      return false;
    }
  }
  // The predicate is called only when every other criterion has agreed.
  if (f.predicate && !f.predicate(c)) return false;
  return true;
}

// A fault that only delays has no effect. It still counts and adds its delay, but CheckFaults
// never returns it as the outcome's fault.
bool HasEffect(const Fault& f) {
  return f.winError || f.ataError || f.nvmeStatus || f.sense || f.srbReturnCode || f.drop;
}

}  // namespace

// Every matching entry counts the match, and the delays of all firing entries are summed. Only the
// first firing entry with an effect, in insertion order, is returned. A one-shot fault fires
// exactly on match nth. An "every" fault fires on match nth and each later match, up to times
// firings (0 means no limit). For example, nth=3 and times=2 fire on matches 3 and 4 only. The
// returned pointer points into faults_, so AddFault or ClearFaults invalidates it.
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

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

bool Simulator::PortExists(int port) const {
  for (const auto& d : drives_)
    if (d->Config().EffectiveAddress().port == port &&
        (d->Offers(Transport::kMiniport) || d->Offers(Transport::kIrst)))
      return true;
  return false;
}

// Recognises "\\.\PhysicalDriveN", "\\.\ScsiN:" and "\\.\X:" without regard to case, with N from 0
// to 999 and no leading zeros. Anything else fails with file-not-found. A recognised object still
// meets open-kind faults. Handles step by 4 from nextHandle_ and are never reused. Unlike Close
// and Ioctl, Open always sets the last error, to 0 on success.
platform::Handle Simulator::Open(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string p = path ? path : "";
  OpenObject object;
  object.path = p;
  std::uint32_t error = platform::kErrorFileNotFound;
  const std::string name = DeviceName(p);
  const std::string lower = detail::ToLower(name);
  bool found = false;
  int number = 0;
  // "physicaldrive" has 13 characters, so the rest is the number, e.g. "PhysicalDrive12" needs a
  // drive numbered 12.
  if (lower.rfind("physicaldrive", 0) == 0 && ParseDeviceNumber(name.substr(13), &number)) {
    if (Drive* d = FindDrive(number)) {
      object.type = OpenObject::Type::kDrive;
      object.drive = d;
      found = true;
    }
  } else if (lower.size() > 5 && lower.rfind("scsi", 0) == 0 && lower.back() == ':' &&
             ParseDeviceNumber(name.substr(4, name.size() - 5), &number)) {
    // The digits sit between "scsi" and the trailing colon, e.g. "Scsi2:" gives "2". The length
    // test above guarantees at least one digit.
    if (PortExists(number)) {
      object.type = OpenObject::Type::kPort;
      object.port = number;
      found = true;
    }
  } else if (lower.size() == 2 && lower[1] == ':' && lower[0] >= 'a' && lower[0] <= 'z') {
    // A drive letter opens the first drive, in insertion order, whose volume letter matches
    // without regard to case. The result is a drive object, just like PhysicalDriveN.
    for (auto& d : drives_) {
      if (d->Config().volumeLetter &&
          detail::ToLower(std::string(1, d->Config().volumeLetter))[0] == lower[0]) {
        object.type = OpenObject::Type::kDrive;
        object.drive = d.get();
        found = true;
        break;
      }
    }
  }
  if (found) {
    // Ports log a drive number of -1. Only a firing fault that carries a Windows error refuses the
    // open. Its delay applies either way, and faults with other effects are counted but do not
    // stop the open.
    DecodedCommand open;
    open.kind = CommandKind::kOpen;
    open.path = p;
    open.driveNumber = object.drive ? object.drive->Number() : -1;
    FaultOutcome f = CheckFaults(open);
    if (f.delayMs) Advance(f.delayMs);
    if (f.fault && f.fault->winError) {
      found = false;
      error = *f.fault->winError;
    }
  }
  platform::Handle handle = platform::kInvalidHandle;
  if (found) {
    handle = nextHandle_;
    nextHandle_ += 4;
    handles_[handle] = object;
    ++opens_;
    error = 0;
  }
  std::ostringstream line;
  // The trace shows handle -1 for a refused open.
  line << "{\"seq\":" << ++seq_ << ",\"ev\":\"open\",\"path\":\"" << detail::JsonEscape(p)
       << "\",\"handle\":" << (found ? static_cast<long long>(handle) : -1)
       << ",\"ok\":" << (found ? "true" : "false") << ",\"err\":" << error << "}";
  TraceLine(line.str());
  platform::SetLastError(error);
  return handle;
}

bool Simulator::Close(platform::Handle handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An unknown or already closed handle fails with invalid-handle.
  auto it = handles_.find(handle);
  const bool ok = it != handles_.end();
  if (ok) handles_.erase(it);
  const std::uint32_t error = ok ? 0 : platform::kErrorInvalidHandle;
  std::ostringstream line;
  line << "{\"seq\":" << ++seq_ << ",\"ev\":\"close\",\"handle\":" << static_cast<long long>(handle)
       << ",\"ok\":" << (ok ? "true" : "false") << ",\"err\":" << error << "}";
  TraceLine(line.str());
  // CloseHandle leaves the last error alone when it succeeds: a caller that
  // closes a port after a failed request still reports that request's error.
  if (!ok) platform::SetLastError(error);
  return ok;
}

// One path per open handle, in the map's order, so a path opened twice appears twice.
std::vector<std::string> Simulator::OpenPaths() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [h, o] : handles_) paths.push_back(o.path);
  return paths;
}

// Clears the simulator's command log and each drive's own log.
void Simulator::ClearLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  log_.clear();
  for (auto& d : drives_) d->ClearLog();
}

// The drive's number overrides whatever the command carried. A request with no drive, such as one
// on a port, goes only to the simulator's log.
void Simulator::Record(Drive* drive, DecodedCommand& cmd) {
  if (drive) {
    cmd.driveNumber = drive->Number();
    drive->Record(cmd);
  }
  log_.push_back(cmd);
}

// ---------------------------------------------------------------------------
// IOCTL
// ---------------------------------------------------------------------------

bool Simulator::Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                      std::uint32_t outSize, std::uint32_t* bytesReturned) {
  // As with a buffered request, input is copied into a zero-filled system buffer of max(inSize,
  // outSize) bytes. Handlers work on it in place, and output is copied back up to the returned
  // count, clamped to outSize. The sequence number is taken first; DispatchIoctl copies seq_ into
  // the command, so the trace line and the log entry share it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::uint64_t seq = ++seq_;
  std::vector<std::uint8_t> sys(std::max(inSize, outSize), 0);
  std::vector<std::uint8_t> input;
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t returned = 0;
  std::span<std::uint8_t> direct;
  auto it = handles_.find(handle);
  // The handle is checked first, so a bad handle reports invalid-handle even when the buffers are
  // also bad. These refused requests are never recorded in the command log.
  if (it == handles_.end() || (inSize && !in) || (outSize && !out)) {
    error = it == handles_.end() ? platform::kErrorInvalidHandle : kErrorNoAccess;
    // Refused before any driver saw it, and still a request a fault can hit.
    DecodedCommand refused;
    refused.seq = seq;
    refused.ioctl = code;
    FaultOutcome f = CheckFaults(refused);
    if (f.delayMs) Advance(f.delayMs);
    // Any firing fault with an effect replaces the error, using its Windows error or else the
    // generic device error.
    if (f.fault) error = f.fault->winError.value_or(platform::kErrorIoDevice);
  } else {
    if (inSize) {
      std::memcpy(sys.data(), in, inSize);
      // The input is kept apart from sys because handlers overwrite the system buffer; the trace's
      // "in" shows what the caller sent.
      input.assign(sys.begin(), sys.begin() + inSize);
    }
    ok = DispatchIoctl(it->second, code, sys, inSize, outSize, &returned, &error, &direct);
    if (ok) {
      error = 0;  // the trace's "err" of a request that succeeded
      returned = std::min(returned, outSize);
      if (returned) std::memcpy(out, sys.data(), returned);
    } else {
      returned = 0;
    }
  }
  if (bytesReturned) *bytesReturned = returned;
  if (trace_) {
    std::ostringstream line;
    line << "{\"seq\":" << seq << ",\"ev\":\"ioctl\",\"handle\":" << static_cast<long long>(handle)
         << ",\"code\":\"" << Hex32(code) << "\",\"in\":\"" << HexString(input) << "\"";
    // For direct transfers, the trace also shows the caller's data buffer as it is after the
    // request.
    if (!direct.empty()) line << ",\"data\":\"" << HexString(direct) << "\"";
    line << ",\"out\":\"" << HexString(std::span<const std::uint8_t>(sys.data(), returned))
         << "\",\"ret\":" << returned << ",\"ok\":" << (ok ? "true" : "false") << ",\"err\":" << error << "}";
    TraceLine(line.str());
  }
  // Like DeviceIoControl, success does not clear an earlier error.
  if (!ok) platform::SetLastError(error);
  return ok;
}

bool Simulator::DispatchIoctl(OpenObject& object, std::uint32_t code, std::vector<std::uint8_t>& buffer,
                              std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned,
                              std::uint32_t* error, std::span<std::uint8_t>* direct) {
  // The context wraps the system buffer in place. The raw input is copied before any handler can
  // overwrite it.
  IoctlContext ctx(*this, object.drive, object.port, code, buffer, inSize, outSize);
  ctx.dc.seq = seq_;
  ctx.dc.ioctl = code;
  ctx.dc.rawInput.assign(buffer.begin(), buffer.begin() + inSize);
  bool ok = false;
  // A port object serves only IOCTL_SCSI_MINIPORT. Every other code on a port fails with
  // invalid-function.
  if (object.type == OpenObject::Type::kPort) {
    if (code == kIoctlScsiMiniport) {
      ok = detail::HandleMiniport(ctx);
    } else {
      ok = detail::Fail(ctx, platform::kErrorInvalidFunction, "I/O control code not served by the port");
    }
  } else {
    switch (code) {
      case kIoctlScsiGetAddress:
        ok = detail::HandleScsiGetAddress(ctx);
        break;
      case kIoctlScsiPassThroughDirect:
        ok = detail::HandleScsiPassThrough(ctx, true);
        break;
      case kIoctlScsiPassThrough:
        ok = detail::HandleScsiPassThrough(ctx, false);
        break;
      case kIoctlAtaPassThroughDirect:
        ok = detail::HandleAtaPassThrough(ctx, true);
        break;
      case kIoctlAtaPassThrough:
        ok = detail::HandleAtaPassThrough(ctx, false);
        break;
      case kIoctlStorageQueryProperty:
        ok = detail::HandleQueryProperty(ctx);
        break;
      case kIoctlStorageProtocolCommand:
        ok = detail::HandleProtocolCommand(ctx);
        break;
      case kIoctlStorageFirmwareGetInfo:
        ok = detail::HandleFirmwareGetInfo(ctx);
        break;
      case kIoctlStorageFirmwareDownload:
        ok = detail::HandleFirmwareDownload(ctx);
        break;
      case kIoctlStorageFirmwareActivate:
        ok = detail::HandleFirmwareActivate(ctx);
        break;
      default:
        // IOCTL_SCSI_MINIPORT requests belong on the port device, not the disk.
        ok = detail::Fail(ctx, platform::kErrorInvalidFunction, "I/O control code not served by the disk");
    }
  }
  // Requests refused before their command was decoded, and those that
  // never needed the drive (the address, a descriptor), meet the faults
  // here: every IOCTL is looked up exactly once.
  if (!ctx.faultChecked) {
    bool failed = false;
    // With allowed 0, FaultFor fails the request itself for any fault that has an effect. Its
    // after-drive counterpart lands in afterFail.
    if (const Fault* f = detail::FaultFor(ctx, 0, &failed); f || failed) {
      ok = false;
      if (f) ctx.error = platform::kErrorIoDevice;
    }
  }
  // A fault after the drive acted: the command ran, the host sees the error.
  if (const Fault* f = ctx.after ? ctx.after : ctx.afterFail) {
    ok = false;
    ctx.error = f->winError.value_or(platform::kErrorIoDevice);
    ctx.dc.note = "injected fault after the drive acted";
  }
  ctx.dc.ioctlOk = ok;
  // A failure that left ctx.error at 0 is reported as the generic device error. The command is
  // recorded whatever the outcome, including failures from faults or validation.
  ctx.dc.winError = ok ? 0 : ctx.error;
  if (!ok) ctx.dc.success = false;
  Record(ctx.drive, ctx.dc);
  *returned = ctx.returned;
  *error = ctx.error ? ctx.error : platform::kErrorIoDevice;
  *direct = ctx.direct;
  return ok;
}

}  // namespace sim
