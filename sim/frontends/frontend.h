// What every front end that serves simulated drives to this machine's
// kernel offers the serve loop (sim/serve.cpp). A front end only frames
// requests: the commands go to the drive model the in-process simulator
// uses, with its faults, trace and command log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A front end serving simulated drives to this machine's kernel. The destructor removes everything it set up.
class ServedFrontend {
 public:
  virtual ~ServedFrontend() = default;
  virtual std::vector<int> PollFds() const = 0;           // polled for reading by the serve loop
  virtual void HandleReadable(int fd) = 0;                // called when one of them is readable
  virtual void Tick(std::uint64_t /*nowMs*/) {}           // about every 50 ms: timers, held answers
  virtual std::vector<std::string> Describe() const = 0;  // one line per served drive
};

}  // namespace sim
