// One simulated SSD: identity, the standard ATA or NVMe model (identify,
// logs, firmware download and activation), the transports it is reachable
// by, and its command log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/drive/command.h"
#include "sim/drive/config.h"
#include "sim/drive/personality.h"

namespace sim {

class Simulator;
class SimCommandRunner;

struct NvmeSlot {
  std::string revision;  // empty: the slot holds no image
  std::vector<std::uint8_t> image;
};

class Drive {
 public:
  Drive(Simulator& sim, DriveConfig config);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  const DriveConfig& Config() const { return config_; }
  DriveConfig& MutableConfig() { return config_; }  // takes effect on the next command
  Simulator& Sim() { return sim_; }
  int Number() const { return config_.number; }
  bool IsNvme() const { return config_.bus == Bus::kNvme; }
  bool Offers(Transport t) const;

  // Identity.
  std::string FirmwareRevision() const { return revision_; }
  void SetFirmwareRevision(const std::string& revision);  // also the active slot's revision

  // Firmware. The running image is what the drive executes; the staged
  // image is what was downloaded and not yet committed / activated.
  const std::vector<std::uint8_t>& RunningImage() const { return running_; }
  void SetRunningImage(std::vector<std::uint8_t> image);
  const std::vector<std::uint8_t>& StagedImage() const { return staged_; }
  void ClearStagedImage() { staged_.clear(); }
  // The committed image waiting to run after the next reset (a pending NVMe
  // slot, or the personality's); empty when there is none. A download that
  // was never committed (StagedImage) is not one: a reset discards it.
  std::vector<std::uint8_t> WaitingImage() const;
  // Makes an image the running one (also for vendor paths): the revision
  // becomes `revision` (or RevisionOfImage), the active NVMe slot takes it,
  // the activation counter counts, the personality is told.
  void ActivateImage(std::vector<std::uint8_t> image, std::optional<std::string> revision = std::nullopt);
  int ActivationCount() const { return activations_; }
  // Revision a standard activation of this image reports (personality,
  // then revisionAfterUpdate, else the current revision).
  std::string RevisionOfImage(std::span<const std::uint8_t> image);

  // NVMe firmware slots (1-based).
  int SlotCount() const { return static_cast<int>(slots_.size()); }
  const NvmeSlot& Slot(int number) const { return slots_.at(number - 1); }
  void SetSlot(int number, NvmeSlot slot);
  int ActiveSlot() const { return activeSlot_; }
  std::optional<int> PendingSlot() const { return pendingSlot_; }
  // Reset / power cycle: a pending activation takes effect.
  void PowerCycle();

  // What the drive answers to the standard identify / log commands.
  std::array<std::uint8_t, 512> AtaIdentifyData();
  std::vector<std::uint8_t> NvmeIdentifyController();  // 4096 bytes
  std::vector<std::uint8_t> FirmwareSlotLog();         // 512 bytes
  std::uint8_t Frmw() const;

  // Commands this drive received (envelopes that reached it), oldest first.
  const std::vector<DecodedCommand>& Commands() const { return log_; }
  void ClearLog() { log_.clear(); }

  void SetPersonality(std::unique_ptr<Personality> personality);
  Personality* GetPersonality() { return personality_.get(); }
  template <class T>
  T* PersonalityAs() {
    return dynamic_cast<T*>(personality_.get());
  }

  // Virtual time of the simulator in milliseconds.
  std::uint64_t NowMs() const;

  // --- used by the simulator's transports (not needed by tests) ---
  AtaResult ExecuteAta(AtaCommand& cmd);
  NvmeResult ExecuteNvme(NvmeCommand& cmd);
  void Record(const DecodedCommand& cmd) { log_.push_back(cmd); }
  // USB-bridge state: the command block of the current exchange.
  struct BridgeState {
    enum class Stage { kIdle, kCommand, kDone } stage = Stage::kIdle;
    std::array<std::uint8_t, 64> command{};
    bool admin = true;
    NvmeResult result;
  };
  BridgeState& Bridge() { return bridge_; }

 private:
  AtaResult StandardAta(AtaCommand& cmd, bool* handled);
  NvmeResult StandardNvme(NvmeCommand& cmd, bool* handled);
  NvmeResult FirmwareDownload(std::uint32_t dwordOffset, std::span<const std::uint8_t> payload);
  NvmeResult FirmwareCommit(std::uint32_t cdw10);

  Simulator& sim_;
  DriveConfig config_;
  std::string revision_;
  std::vector<std::uint8_t> running_;
  std::vector<std::uint8_t> staged_;
  std::vector<NvmeSlot> slots_;
  int activeSlot_ = 1;
  std::optional<int> pendingSlot_;
  int activations_ = 0;
  std::vector<DecodedCommand> log_;
  std::unique_ptr<Personality> personality_;
  BridgeState bridge_;
};

}  // namespace sim
