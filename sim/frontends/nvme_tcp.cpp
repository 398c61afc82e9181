#include "sim/frontends/nvme_tcp.h"

#include <arpa/inet.h>

#include <charconv>

namespace sim {

bool ParseListenAddress(std::string_view text, NvmeTcpOptions* options, std::string* error) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (error) *error = "expected ADDR:PORT";
    return false;
  }
  const std::string address(text.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    if (error) *error = "not an IPv4 address: " + address;
    return false;
  }
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    if (error) *error = "port is not 1-65535";
    return false;
  }
  options->address = address;
  options->port = static_cast<std::uint16_t>(port);
  return true;
}

std::string SubsystemNqn(const Drive& drive) {
  return "nqn.2026-01.zentrafw.sim:drive" + std::to_string(drive.Number());
}

std::unique_ptr<ServedFrontend> StartNvmeTcpFrontend(Simulator&, std::vector<Drive*>, const NvmeTcpOptions&,
                                                     std::string* error) {
  if (error) *error = "the NVMe/TCP controller is not built yet";
  return nullptr;
}

std::unique_ptr<NvmeTcpController> MakeNvmeTcpController(Simulator&, std::vector<Drive*>) { return nullptr; }

}  // namespace sim
