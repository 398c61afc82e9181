// NVMe drives served as NVMe over Fabrics controllers on the TCP transport:
// the kernel's nvme-tcp host connects to them (over loopback) and the
// namespace appears as /dev/nvmeXnY. One subsystem per drive, all on one
// listening port; the subsystem NQN names the drive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/frontends/frontend.h"
#include "sim/sim.h"

namespace sim {

struct NvmeTcpOptions {
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  std::uint16_t port = 4420;
  // Connect this machine's nvme-tcp host to every served drive (writes the
  // connect string to /dev/nvme-fabrics; root only) and disconnect at exit.
  bool attach = false;
};

// "ADDR:PORT" (IPv4 dotted quad, port 1-65535).
bool ParseListenAddress(std::string_view text, NvmeTcpOptions* options, std::string* error);

// The subsystem NQN of a served drive.
std::string SubsystemNqn(const Drive& drive);

// Serves `drives` (NVMe bus, storage transport); null with *error set when
// the port cannot be taken or the host cannot be attached (nothing is left
// behind then).
std::unique_ptr<ServedFrontend> StartNvmeTcpFrontend(Simulator& simulator, std::vector<Drive*> drives,
                                                     const NvmeTcpOptions& options, std::string* error);

// The same controller without a listening socket, for tests: each
// connected stream socket handed to Adopt is one queue's connection.
// `clockMs` (default: the monotonic clock) times the answers an injected
// delay holds back; Tick sends those that are due.
class NvmeTcpController;
std::unique_ptr<NvmeTcpController> MakeNvmeTcpController(Simulator& simulator, std::vector<Drive*> drives,
                                                         std::function<std::uint64_t()> clockMs = {});

class NvmeTcpController : public ServedFrontend {
 public:
  ~NvmeTcpController() override = default;
  virtual void Adopt(int fd) = 0;                   // takes ownership of the socket
  virtual std::size_t ConnectionCount() const = 0;  // connections still open
  // Runs `bytes` through a fresh connection that has no socket, as if the
  // host had sent them (the fuzz target's entry); the answers are appended
  // to `answers` when given. Returns whether the connection is still open.
  virtual bool FeedDetached(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* answers) = 0;
};

}  // namespace sim
