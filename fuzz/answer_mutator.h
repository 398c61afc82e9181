// A device back end between the program and the simulator that changes the
// drive's answers: each request goes to the simulator unchanged, then the
// bytes the drive handed back (the output buffer up to the returned length,
// and the data buffer of a direct pass-through that reads from the drive)
// are edited as the fuzz input says. It is also the run's clock, so that a
// run whose virtual time or request count passes a bound (a poll loop that
// never ends) is stopped and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "sim/sim.h"

namespace fuzz_update {

// One edit of an answer. The fuzz input is a sequence of records:
//   u8  request index (counted from 0 over every DeviceIoControl of the run;
//       a clean run of any case makes fewer than 100),
//   u16 offset (into the answer's bytes, modulo their length),
//   u8  operation: 0 set the byte, 1 XOR it (0 means FFh), 2 write the
//       following bytes (count in the next byte, 1..32), 3 write a
//       little-endian u32 (the following 4 bytes),
//   u8  value (or count), then the payload of operations 2 and 3.
struct AnswerEdit {
  std::uint16_t offset = 0;
  std::uint8_t operation = 0;
  std::uint8_t value = 0;
  std::vector<std::uint8_t> payload;
};
std::multimap<std::uint8_t, AnswerEdit> ParseEdits(std::span<const std::uint8_t> input);

class AnswerMutator : public platform::DeviceBackend, public platform::Clock {
 public:
  // Bounds of one run: virtual milliseconds and requests.
  static constexpr std::uint64_t kMaxVirtualMs = 4ull * 3600 * 1000;
  static constexpr std::uint64_t kMaxRequests = 200000;

  AnswerMutator(sim::Simulator& sim, std::multimap<std::uint8_t, AnswerEdit> edits)
      : sim_(sim), edits_(std::move(edits)) {}

  // Installs / removes this object as the device back end and clock (after
  // the simulator's own Install, which it stands in front of).
  void Install();
  void Uninstall();

  platform::Handle Open(const char* path) override { return sim_.Open(path); }
  bool Close(platform::Handle handle) override { return sim_.Close(handle); }
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override;

  void Sleep(std::uint32_t milliseconds) override;
  std::uint32_t TickCount() override { return sim_.TickCount(); }
  std::int64_t UnixTime() override { return sim_.UnixTime(); }

  std::uint64_t Requests() const { return requests_; }
  // True when an edited answer was one the host waited for (its request
  // followed a sleep: a status poll). Such an answer may say the drive
  // finished its update before it did; the host can only believe it.
  bool EditedPollAnswer() const { return editedPoll_; }

 private:
  void CheckBounds(const char* where) const;
  void Apply(std::span<std::uint8_t> out, std::span<std::uint8_t> data, const AnswerEdit& edit) const;

  sim::Simulator& sim_;
  std::multimap<std::uint8_t, AnswerEdit> edits_;
  std::uint64_t requests_ = 0;
  bool sleptSinceRequest_ = false;
  bool editedPoll_ = false;
};

}  // namespace fuzz_update
