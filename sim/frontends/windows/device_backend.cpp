// The simulator as the platform's device back end: device paths and
// handles, and the IOCTL dispatcher that hands each request to its
// transport's framing (windows_requests.h).
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/frontends/windows/windows_requests.h"
#include "sim/sim.h"

namespace sim {

using detail::IoctlContext;

namespace {

std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// "\\.\NAME" -> "NAME" (case kept); empty when the path is no device path.
std::string DeviceName(const std::string& path) {
  // The prefix is the four characters \\.\, and at least one character must follow it, so "\\.\"
  // alone yields empty. For example, "\\.\PhysicalDrive1" gives "PhysicalDrive1".
  if (path.size() < 5 || path.compare(0, 4, "\\\\.\\") != 0) return {};
  return path.substr(4);
}

// Decimal digits only, no sign, no leading zeros (except "0" itself).
bool ParseDeviceNumber(const std::string& text, int* value) {
  // Allowing at most three digits keeps the value in 0..999, so the int cannot overflow. Rejecting
  // a leading zero stops "01" from naming the same device as "1". On failure *value is left
  // untouched.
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

// Takes every drive whose effective address is on this port, in simulator order, whatever its
// transport; callers filter by transport themselves.
std::vector<Drive*> DrivesOnPort(Simulator& sim, int port) {
  std::vector<Drive*> drives;
  for (std::size_t i = 0; i < sim.DriveCount(); ++i) {
    Drive& d = sim.DriveAt(i);
    if (d.Config().EffectiveAddress().port == port) drives.push_back(&d);
  }
  return drives;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

bool Simulator::PortExists(int port) const {
  // A port device exists only when at least one drive on that port offers the miniport or RST
  // transport. A port holding only other drives cannot be opened as "\\.\Scsi<n>:".
  for (const auto& d : drives_)
    if (d->Config().EffectiveAddress().port == port &&
        (d->Offers(Transport::kMiniport) || d->Offers(Transport::kIrst)))
      return true;
  return false;
}

platform::Handle Simulator::Open(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string p = path ? path : "";
  OpenObject object;
  object.path = p;
  // The error stays "file not found" unless the lookup succeeds or an injected fault supplies its
  // own error.
  std::uint32_t error = platform::kErrorFileNotFound;
  const std::string name = DeviceName(p);
  // Prefixes are matched on the lowercased name, but the number is parsed from the name as given;
  // the digits are the same either way.
  const std::string lower = detail::ToLower(name);
  bool found = false;
  int number = 0;
  // "physicaldrive" is 13 characters, so the rest of the name is the drive number. For example,
  // "\\.\PhysicalDrive0" looks up drive 0, while a bare "\\.\PhysicalDrive" leaves empty text and
  // is rejected.
  if (lower.rfind("physicaldrive", 0) == 0 && ParseDeviceNumber(name.substr(13), &number)) {
    if (Drive* d = FindDrive(number)) {
      object.type = OpenObject::Type::kDrive;
      object.drive = d;
      found = true;
    }
  } else if (lower.size() > 5 && lower.rfind("scsi", 0) == 0 && lower.back() == ':' &&
             ParseDeviceNumber(name.substr(4, name.size() - 5), &number)) {
    if (PortExists(number)) {
      object.type = OpenObject::Type::kPort;
      object.port = number;
      found = true;
    }
  } else if (lower.size() == 2 && lower[1] == ':' && lower[0] >= 'a' && lower[0] <= 'z') {
    // A volume letter such as "c:" opens the first drive whose configured letter lowercases to the
    // same letter.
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
    // Only an open that found its object meets the faults, as a kOpen command. A fault with a
    // Windows error turns the open into a failure with that error; a fault without one only adds
    // its delay.
    DecodedCommand open;
    open.kind = CommandKind::kOpen;
    open.path = p;
    // A port object has no drive, so its open is recorded with drive number -1.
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
    // Handles step by 4 from a counter that only grows, so a closed handle's value is not handed
    // out again here.
    handle = nextHandle_;
    nextHandle_ += 4;
    handles_[handle] = object;
    ++opens_;
    error = 0;
  }
  std::ostringstream line;
  line << "{\"seq\":" << ++seq_ << ",\"ev\":\"open\",\"path\":\"" << detail::JsonEscape(p)
       << "\",\"handle\":" << (found ? static_cast<long long>(handle) : -1)
       << ",\"ok\":" << (found ? "true" : "false") << ",\"err\":" << error << "}";
  TraceLine(line.str());
  // Open always sets the last error, to 0 on success.
  platform::SetLastError(error);
  return handle;
}

bool Simulator::Close(platform::Handle handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The handle is erased on the first close, so closing it again fails with the invalid-handle
  // error.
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

std::vector<std::string> Simulator::OpenPaths() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> paths;
  // There is one path per open handle, so a path opened twice appears twice.
  for (const auto& [h, o] : handles_) paths.push_back(o.path);
  return paths;
}

// ---------------------------------------------------------------------------
// IOCTL
// ---------------------------------------------------------------------------

bool Simulator::Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                      std::uint32_t outSize, std::uint32_t* bytesReturned) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The sequence number is taken once, before any work, so the trace line carries the same number
  // that DispatchIoctl copies into its record.
  const std::uint64_t seq = ++seq_;
  // Input and output share one zero-filled buffer the size of the larger of the two, and handlers
  // write their output over the input. For example, 40 bytes in and 512 out give a 512-byte buffer
  // whose first 40 bytes are the input.
  std::vector<std::uint8_t> sys(std::max(inSize, outSize), 0);
  std::vector<std::uint8_t> input;
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t returned = 0;
  std::span<std::uint8_t> direct;
  auto it = handles_.find(handle);
  if (it == handles_.end() || (inSize && !in) || (outSize && !out)) {
    // A missing handle takes precedence; otherwise a null pointer with a nonzero size is refused
    // with no-access.
    error = it == handles_.end() ? platform::kErrorInvalidHandle : kErrorNoAccess;
    // Refused before any driver saw it, and still a request a fault can hit.
    DecodedCommand refused;
    refused.seq = seq;
    refused.ioctl = code;
    FaultOutcome f = CheckFaults(refused);
    if (f.delayMs) Advance(f.delayMs);
    // A fault that names no Windows error reports the I/O device error.
    if (f.fault) error = f.fault->winError.value_or(platform::kErrorIoDevice);
  } else {
    if (inSize) {
      std::memcpy(sys.data(), in, inSize);
      // Because handlers overwrite the shared buffer, the input is copied aside so the trace shows
      // what the caller actually sent.
      input.assign(sys.begin(), sys.begin() + inSize);
    }
    ok = DispatchIoctl(it->second, code, sys, inSize, outSize, &returned, &error, &direct);
    if (ok) {
      error = 0;  // the trace's "err" of a request that succeeded
      // The byte count is clamped to outSize, so a handler's count can never copy past the
      // caller's buffer.
      returned = std::min(returned, outSize);
      if (returned) std::memcpy(out, sys.data(), returned);
    } else {
      // A failed request reports 0 bytes returned, whatever count the handler set.
      returned = 0;
    }
  }
  if (bytesReturned) *bytesReturned = returned;
  if (trace_) {
    std::ostringstream line;
    line << "{\"seq\":" << seq << ",\"ev\":\"ioctl\",\"handle\":" << static_cast<long long>(handle)
         << ",\"code\":\"" << Hex32(code) << "\",\"in\":\"" << HexString(input) << "\"";
    // Only requests that report a direct data area, the direct pass-through forms, add a "data"
    // field.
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
  // The context works in place on the shared buffer, and its decoded command collects everything
  // recorded for this one request.
  IoctlContext ctx(*this, object.drive, object.port, code, buffer, inSize, outSize);
  ctx.dc.seq = seq_;
  ctx.dc.ioctl = code;
  ctx.dc.rawInput.assign(buffer.begin(), buffer.begin() + inSize);
  bool ok = false;
  // A port handle serves only the miniport code. A disk handle serves every other listed code and
  // refuses the miniport code with invalid function.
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
    // A lookup with an empty effect mask: a fault found fails the request with the I/O device
    // error, and a failed lookup alone fails it with whatever error the context already holds.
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
  ctx.dc.winError = ok ? 0 : ctx.error;
  if (!ok) ctx.dc.success = false;
  // The request is recorded once, here, after all faults are applied. Any failure left with error
  // 0 is then reported to the caller as the I/O device error.
  Record(ctx.drive, ctx.dc);
  *returned = ctx.returned;
  *error = ctx.error ? ctx.error : platform::kErrorIoDevice;
  *direct = ctx.direct;
  return ok;
}

}  // namespace sim
