// A simulated drive with the shared vendor layer, opened for the host code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/drive_context.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/families/vendor_personality.h"

namespace vendor_test {

// Any kind not listed, including unknown ones, maps to kIrst.
inline sim::Transport TransportOf(std::uint8_t kind) {
  switch (kind) {
    case IF_SAT:
      return sim::Transport::kSat;
    case IF_ATA:
      return sim::Transport::kAta;
    case IF_NVME_STORAGE:
      return sim::Transport::kStorage;
    case IF_NVME_MINIPORT:
      return sim::Transport::kMiniport;
    case IF_NVME_BRIDGE:
      return sim::Transport::kBridge;
    default:
      return sim::Transport::kIrst;
  }
}

inline bool IsAtaKind(std::uint8_t kind) { return kind == IF_SAT || kind == IF_ATA; }

inline const char* KindName(std::uint8_t kind) {
  // The names are indexed by kind value, so they line up only if the six kinds run from 0 to 5 in
  // this order; anything above IF_NVME_IRST gives "other".
  static const char* const kNames[] = {"sat", "ata", "storage", "miniport", "bridge", "irst"};
  return kind <= IF_NVME_IRST ? kNames[kind] : "other";
}

// A recognisable plain firmware-information block.
inline std::vector<std::uint8_t> PatternBlock(std::size_t size, std::uint8_t salt) {
  std::vector<std::uint8_t> block(size);
  // Byte i is i * 31 + salt modulo 256; because 31 is odd, any 256 consecutive bytes all differ.
  // With salt 1, bytes 0 and 1 are 1 and 32.
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return block;
}

// A linear congruential sequence whose bytes are bits 16 to 23 of the state; the same size and
// salt always give the same image.
inline std::vector<std::uint8_t> Image(std::size_t size, std::uint8_t salt = 7) {
  std::vector<std::uint8_t> image(size);
  std::uint32_t x = 0x12345u + salt;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return image;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Owns one simulator with a single drive 1 and the host's context opened on it.
class VendorDriveTest : public ::testing::Test {
 protected:
  // Close does the cleanup, so a test need not call it.
  ~VendorDriveTest() override { Close(); }

  // Adds drive 1 reachable by `kind`, with the vendor layer configured by
  // `config`, and opens it for the host.
  sim::Drive& Open(std::uint8_t kind, std::uint8_t controllerType, sim::VendorConfig config = {},
                   const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig dc;
    dc.model = "QRN4T256B";
    dc.number = 1;
    dc.bus = IsAtaKind(kind) ? sim::Bus::kAta : sim::Bus::kNvme;
    dc.transports = {TransportOf(kind)};
    // 4096 bytes of 0xEE as the image the drive runs.
    dc.runningImage = std::vector<std::uint8_t>(4096, 0xEE);
    // Applied last, so it can override any field set above.
    if (adjust) adjust(dc);
    drive_ = &sim_.AddDrive(dc);
    // The argument overrides any controller type in config, so drive and host context always
    // agree.
    config.controllerType = controllerType;
    auto personality = std::make_unique<sim::VendorPersonality>(std::move(config));
    vendor_ = personality.get();
    // The drive takes ownership of the personality; vendor_ is a raw pointer that stays valid
    // while the drive holds it.
    drive_->SetPersonality(std::move(personality));
    guard_ = std::make_unique<sim::Simulator::Guard>(sim_);

    // Drive number 1 is opened by its physical-drive path.
    ctx_.deviceHandle = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ctx_.ownerHandle = ctx_.deviceHandle;
    ctx_.interfaceKind = kind;
    ctx_.controllerType = controllerType;
    ctx_.controllerTypeNumber = controllerType;
    // Bus class is 0 for the ATA kinds and 3 for all others.
    ctx_.busClass = IsAtaKind(kind) ? 0 : 3;
    EXPECT_NE(ctx_.deviceHandle, platform::kInvalidHandle);
    // Anything the open itself sent is dropped, so tests see only their own commands.
    drive_->ClearLog();
    return *drive_;
  }

  void Close() {
    // The handle is reset to invalid after closing, so a second Close, as the destructor makes
    // after an explicit one, does not close it again.
    if (ctx_.deviceHandle != platform::kInvalidHandle) platform::CloseDevice(ctx_.deviceHandle);
    ctx_.deviceHandle = platform::kInvalidHandle;
    guard_.reset();
  }

  // Commands of the drive whose ATA command / NVMe opcode is `code`.
  std::vector<sim::DecodedCommand> AtaCommands(std::uint8_t command) const {
    std::vector<sim::DecodedCommand> out;
    for (const auto& c : drive_->Commands())
      if (c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == command) out.push_back(c);
    return out;
  }
  // Matches entries that decoded to an NVMe command with this opcode, whatever the transport.
  std::vector<sim::DecodedCommand> NvmeCommands(std::uint8_t opcode) const {
    std::vector<sim::DecodedCommand> out;
    for (const auto& c : drive_->Commands())
      if (c.hasNvme && c.NvmeOpcode() == opcode) out.push_back(c);
    return out;
  }

  sim::Simulator sim_;
  sim::Drive* drive_ = nullptr;
  sim::VendorPersonality* vendor_ = nullptr;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  DriveContext ctx_;
};

// Runs `body` and returns what it wrote to standard output.
inline std::string StdoutOf(const std::function<void()>& body) {
  // Flushing before capture keeps earlier buffered output out of the result, and flushing after it
  // puts everything the body wrote into it.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace vendor_test
