// The hook through which a controller family's vendor protocol plugs into
// a drive (sim/families/), and the registry of the families.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/drive/command.h"
#include "sim/drive/config.h"

namespace sim {

class Drive;

// A controller family's vendor protocol. Contract:
//  * Intercept* is called first for every command reaching the drive's
//    model; return NotHandled() to let the standard model run. Use it to
//    take over a standard command (rarely needed).
//  * Handle* is called for every command the standard model does not
//    handle: vendor ATA commands (FCh, FDh, FAh, FBh, 8Ah, 8Fh, SET
//    FEATURES subcommands the model does not know, ...), vendor-defined NVMe
//    admin opcodes (C0h-FFh), Get Log Page of a log the model does not
//    have (C1h, ...), Identify CNS values it does not answer, NVM commands.
//    Return NotHandled() to let the drive reject it (ATA: ABRT; NVMe:
//    Invalid Command Opcode / Invalid Log Page / Invalid Field).
//  * The data span is exactly the transfer the host set up: check its size
//    against the command's own length fields and reject mismatches like a
//    real controller would.
//  * Faults are applied before the personality sees a command: a command
//    failed by a fault never reaches it.
//  * The drive's clock is virtual: Drive::NowMs() for time-dependent state.
//  * All calls happen on the thread that issues the IOCTL, under the
//    simulator's lock: do not call back into Simulator::Ioctl.
class Personality {
 public:
  virtual ~Personality() = default;
  virtual std::string Family() const = 0;
  // Called once by Drive::SetPersonality (set identity defaults here).
  virtual void Attach(Drive& /*drive*/) {}

  virtual AtaResult InterceptAta(Drive& /*drive*/, AtaCommand& /*cmd*/) { return AtaResult::NotHandled(); }
  virtual AtaResult HandleAta(Drive& /*drive*/, AtaCommand& /*cmd*/) { return AtaResult::NotHandled(); }
  virtual NvmeResult InterceptNvme(Drive& /*drive*/, NvmeCommand& /*cmd*/) {
    return NvmeResult::NotHandled();
  }
  virtual NvmeResult HandleNvme(Drive& /*drive*/, NvmeCommand& /*cmd*/) { return NvmeResult::NotHandled(); }

  // Last word on identify data after the model built it (ATA: 512 bytes,
  // the integrity word is recomputed afterwards; NVMe Identify Controller:
  // 4096 bytes).
  virtual void PatchAtaIdentify(Drive& /*drive*/, std::span<std::uint8_t> /*data*/) {}
  virtual void PatchNvmeIdentify(Drive& /*drive*/, std::span<std::uint8_t> /*data*/) {}
  // A standard activation is about to make this image the running one:
  // false refuses it (ATA ABRT, NVMe Invalid Firmware Image).
  virtual bool AcceptImage(Drive& /*drive*/, std::span<const std::uint8_t> /*image*/) { return true; }
  // Revision a standard activation of this image reports.
  virtual std::optional<std::string> RevisionOfImage(Drive& /*drive*/,
                                                     std::span<const std::uint8_t> /*image*/) {
    return std::nullopt;
  }
  // After an image became the running one (standard or vendor path).
  virtual void OnImageActivated(Drive& /*drive*/, std::span<const std::uint8_t> /*image*/) {}
  // Drive::PowerCycle: vendor state that does not survive a reset.
  virtual void OnPowerCycle(Drive& /*drive*/) {}
  // Called once by Simulator::AddDrive after Attach: the vendor state the
  // drive's configuration names.
  virtual void ApplyKeys(Drive& /*drive*/, const VendorKeys& /*keys*/) {}
  // An image the vendor protocol took that starts running at the next power
  // cycle (null: none).
  virtual const std::vector<std::uint8_t>* ImageForNextReset() const { return nullptr; }
};

using PersonalityFactory = std::function<std::unique_ptr<Personality>(const DriveConfig&)>;
// Registers a family's factory (family names compare on their first six
// characters, case-sensitive). Usually from a static object in a file
// under sim/families/:
//   static const bool kRegistered = sim::RegisterPersonality("TK1202", [](const sim::DriveConfig&) {...});
bool RegisterPersonality(const std::string& family, PersonalityFactory factory);
std::unique_ptr<Personality> CreatePersonality(const DriveConfig& config);  // nullptr if none
std::vector<std::string> RegisteredFamilies();

}  // namespace sim
