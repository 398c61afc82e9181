#include "sim/families/family_5216.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "settings.h"
#include "sim/drive/bytes.h"
#include "sim/families/family_common.h"

namespace sim {
namespace {

constexpr std::uint8_t kTypeDM5216 = 10;
constexpr std::uint8_t kOpCodeDownload = 0xDD;

// One number of a version text: the digits up to the next '.'.
unsigned long VersionNumber(std::string_view* text) {
  const std::size_t dot = text->find('.');
  const std::string field(text->substr(0, dot));
  *text = dot == std::string_view::npos ? std::string_view() : text->substr(dot + 1);
  return std::strtoul(field.c_str(), nullptr, 10);
}

}  // namespace

bool Dm5216VersionLaterThan14(std::string_view version) {
  if (!version.empty() && !(version[0] >= '0' && version[0] <= '9')) version.remove_prefix(1);
  const unsigned long major = VersionNumber(&version);
  const unsigned long minor = VersionNumber(&version);
  return major > 1 || (major == 1 && minor > 4);
}

void EncipherDm5216Image(std::vector<std::uint8_t>& image) {
  DriveTea(image, settings::kImageKeyDM5216, true);
}

void DecipherDm5216Image(std::vector<std::uint8_t>& image) {
  DriveTea(image, settings::kImageKeyDM5216, false);
}

Dm5216Personality::Dm5216Personality(const DriveConfig& config)
    : Da5220Personality(config, kDm5216DefaultVersion) {}

bool Dm5216Personality::TakesEncipheredImages() const {
  return Config().controllerType == kTypeDM5216 && Dm5216VersionLaterThan14(Identity().version);
}

std::vector<std::uint8_t> Dm5216Personality::PlainForm(std::span<const std::uint8_t> image) const {
  std::vector<std::uint8_t> plain(image.begin(), image.end());
  if (!TakesEncipheredImages() || plain.size() < kCmfgHeaderSize) return plain;
  // The header tells the image length, which tells how many blocks were
  // enciphered; what lies past it (padding of the last transfer) stays.
  std::vector<std::uint8_t> header(plain.begin(), plain.begin() + kCmfgHeaderSize);
  DecipherDm5216Image(header);
  const std::size_t length = std::min<std::size_t>(detail::Get32(header.data() + 4), plain.size());
  DriveTea(std::span<std::uint8_t>(plain.data(), length), settings::kImageKeyDM5216, false);
  return plain;
}

NvmeResult Dm5216Personality::HandleNvme(Drive& drive, NvmeCommand& cmd) {
  if (!cmd.admin || cmd.Opcode() != kOpCodeDownload) return Da5220Personality::HandleNvme(drive, cmd);
  // NUMD (dwords - 1) in CDW10, dword offset in CDW11.
  const std::size_t length = (static_cast<std::size_t>(cmd.Cdw(10)) + 1) * 4;
  const std::size_t offset = static_cast<std::size_t>(cmd.Cdw(11)) * 4;
  if (!VendorMode() || cmd.direction != Direction::kToDevice || cmd.data.size() < length)
    return NvmeResult::Error(kNvmeInvalidField);
  if (offset == 0) downloaded_.clear();
  if (downloaded_.size() < offset + length) downloaded_.resize(offset + length, 0);
  std::memcpy(downloaded_.data() + offset, cmd.data.data(), length);
  return NvmeResult::Ok();
}

void Dm5216Personality::OnPowerCycle(Drive& drive) {
  // The code download is checked with the form the running firmware
  // expects, before a reset changes it.
  std::optional<std::vector<std::uint8_t>> downloaded;
  if (!downloaded_.empty()) downloaded = CheckImage(downloaded_);
  downloaded_.clear();
  Da5220Personality::OnPowerCycle(drive);
  if (downloaded) drive.ActivateImage(std::move(*downloaded));
}

namespace {

// "DM5216" and "DM5216F" share their first six characters.
const bool kRegistered = RegisterPersonalityClass<Dm5216Personality>({"DM5216"});

}  // namespace

}  // namespace sim
