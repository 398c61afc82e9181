/*
 * Sits between the program and the simulator as both device back end and clock. Each request
 * passes to the simulator unchanged, and the bytes it hands back are then edited by the records
 * parsed from the fuzz input, keyed by the request's running index. Sleeps are forwarded to the
 * simulator and mark the next request as a poll, so an edited poll answer can be reported. Virtual
 * time and request count are checked on every sleep and request, and the run aborts once either
 * passes its bound.
 */
#include "fuzz/answer_mutator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_update {
namespace {

// Direct pass-through requests whose data buffer the drive writes: the
// 64-bit request layouts (this program's own width).
constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
constexpr std::uint32_t kIoctlAtaPassThroughDirect = 0x0004D030;
// SCSI_PASS_THROUGH_DIRECT: DataIn at 8, DataTransferLength at 12,
// DataBuffer at 24; size 56.
constexpr std::size_t kSptdDataIn = 8, kSptdLength = 12, kSptdBuffer = 24, kSptdSize = 56;
constexpr std::uint8_t kScsiDataIn = 1;
// ATA_PASS_THROUGH_DIRECT: AtaFlags at 2, DataTransferLength at 8,
// DataBuffer at 24; size 48.
constexpr std::size_t kAptdFlags = 2, kAptdLength = 8, kAptdBuffer = 24, kAptdSize = 48;
constexpr std::uint16_t kAtaFlagsDataIn = 0x02;
static_assert(sizeof(void*) == 8, "the direct layouts above are the 64-bit ones");

// Operation 2 takes value % kMaxPayload + 1 bytes, so its payload is 1 to 32 bytes long.
constexpr std::size_t kMaxPayload = 32;

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The data buffer of a direct request that reads from the drive, or empty.
std::span<std::uint8_t> DirectDataIn(std::uint32_t code, const std::uint8_t* in, std::uint32_t inSize) {
  std::size_t length = 0, bufferAt = 0;
  // Each layout's fields are read only after inSize covers the whole structure.
  if (code == kIoctlScsiPassThroughDirect && inSize >= kSptdSize && in[kSptdDataIn] == kScsiDataIn) {
    length = U32(in + kSptdLength);
    bufferAt = kSptdBuffer;
  } else if (code == kIoctlAtaPassThroughDirect && inSize >= kAptdSize &&
             ((in[kAptdFlags] | in[kAptdFlags + 1] << 8) & kAtaFlagsDataIn) != 0) {
    length = U32(in + kAptdLength);
    bufferAt = kAptdBuffer;
  } else {
    return {};
  }
  std::uint8_t* buffer = nullptr;
  // The pointer field is copied out with memcpy because the request bytes need not be aligned.
  std::memcpy(&buffer, in + bufferAt, sizeof buffer);
  if (!buffer) return {};
  return {buffer, length};
}

}  // namespace

std::multimap<std::uint8_t, AnswerEdit> ParseEdits(std::span<const std::uint8_t> input) {
  std::multimap<std::uint8_t, AnswerEdit> edits;
  std::size_t at = 0;
  // A record needs five header bytes, and a shorter tail is ignored. For example, {3, 10h, 00h, 2,
  // 5, ...} gives request 3, offset 16, operation 2 and a payload of 5 % 32 + 1 = 6 bytes.
  while (at + 5 <= input.size()) {
    const std::uint8_t index = input[at];
    AnswerEdit e;
    e.offset = static_cast<std::uint16_t>(input[at + 1] | input[at + 2] << 8);
    e.operation = input[at + 3] % 4;
    e.value = input[at + 4];
    at += 5;
    std::size_t payload = 0;
    if (e.operation == 2) payload = e.value % kMaxPayload + 1;
    if (e.operation == 3) payload = 4;
    // A payload is cut short at the end of the input rather than read past it.
    payload = std::min(payload, input.size() - at);
    e.payload.assign(input.begin() + at, input.begin() + at + payload);
    at += payload;
    edits.emplace(index, std::move(e));
  }
  return edits;
}

void AnswerMutator::Install() {
  platform::InstallDeviceBackend(this);
  platform::InstallClock(this);
}

// Hands the back end and clock back to the simulator itself.
void AnswerMutator::Uninstall() {
  platform::InstallDeviceBackend(&sim_);
  platform::InstallClock(&sim_);
}

void AnswerMutator::CheckBounds(const char* where) const {
  if (sim_.NowMs() <= kMaxVirtualMs && requests_ <= kMaxRequests) return;
  std::fprintf(stderr, "fuzz_drive_answers: the run did not end (%s): %llu virtual ms, %llu requests\n",
               where, static_cast<unsigned long long>(sim_.NowMs()),
               static_cast<unsigned long long>(requests_));
  std::abort();
}

void AnswerMutator::Sleep(std::uint32_t milliseconds) {
  sim_.Sleep(milliseconds);
  sleptSinceRequest_ = true;
  CheckBounds("sleep");
}

void AnswerMutator::Apply(std::span<std::uint8_t> out, std::span<std::uint8_t> data,
                          const AnswerEdit& edit) const {
  // Output bytes come first and data bytes follow, with offsets wrapping modulo the total. With 4
  // output and 8 data bytes, offset 13 lands on out[1].
  const std::size_t total = out.size() + data.size();
  if (total == 0) return;
  auto at = [&](std::size_t i) -> std::uint8_t& {
    i %= total;
    return i < out.size() ? out[i] : data[i - out.size()];
  };
  switch (edit.operation) {
    case 0:
      at(edit.offset) = edit.value;
      break;
    case 1:
      // A zero value is replaced by FFh, so an XOR always changes the byte.
      at(edit.offset) ^= edit.value ? edit.value : 0xFF;
      break;
    default:
      // Operations 2 and 3 both write the payload here, wrapping past the end like single bytes.
      for (std::size_t i = 0; i < edit.payload.size(); ++i) at(edit.offset + i) = edit.payload[i];
      break;
  }
}

bool AnswerMutator::Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize,
                          void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
  // Every request is counted, even ones that no edit can reach.
  const std::uint64_t index = requests_++;
  const bool poll = sleptSinceRequest_;
  sleptSinceRequest_ = false;
  CheckBounds("request");
  // The data buffer's address as the host gave it, before the answer may
  // overwrite the request (buffered requests share one buffer).
  const std::span<std::uint8_t> data =
      in ? DirectDataIn(code, static_cast<const std::uint8_t*>(in), inSize) : std::span<std::uint8_t>();
  std::uint32_t returned = 0;
  const bool ok = sim_.Ioctl(handle, code, in, inSize, out, outSize, &returned);
  if (bytesReturned) *bytesReturned = returned;
  // Edits are keyed by a u8, so only requests 0 to 255 can be edited.
  if (index > 0xFF) return ok;
  const auto [first, last] = edits_.equal_range(static_cast<std::uint8_t>(index));
  if (first == last) return ok;
  // A poll is recorded only when this request actually has edits.
  editedPoll_ |= poll;
  const std::uint32_t outLength = out ? std::min(returned, outSize) : 0;
  const std::span<std::uint8_t> outBytes(static_cast<std::uint8_t*>(out), outLength);
  // The data buffer is edited only when the call succeeded, so the drive filled it.
  const std::span<std::uint8_t> dataBytes = ok ? data : std::span<std::uint8_t>();
  for (auto it = first; it != last; ++it) Apply(outBytes, dataBytes, it->second);
  return ok;
}

}  // namespace fuzz_update
