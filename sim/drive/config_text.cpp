// Names and the text forms of drive configurations and faults (command
// line of zentrafw-sim, tests).
#include <cctype>
#include <fstream>
#include <iterator>

#include "sim/drive/bytes.h"
#include "sim/sim.h"

namespace sim {
namespace {

struct KindName {
  CommandKind kind;
  const char* name;
};
// One table serves both directions: CommandKindName searches it by kind and ParseCommandKind by
// name, so a kind left out of it prints as "?" and cannot be named in a fault's kind key.
constexpr KindName kKindNames[] = {
    {CommandKind::kAtaTaskfile, "ata"},
    {CommandKind::kNvmeAdmin, "nvme-admin"},
    {CommandKind::kNvmeNvm, "nvme-nvm"},
    {CommandKind::kStorageFwGetInfo, "storage-fw-info"},
    {CommandKind::kStorageFwDownload, "storage-fw-download"},
    {CommandKind::kStorageFwActivate, "storage-fw-activate"},
    {CommandKind::kRstFwGetInfo, "rst-fw-info"},
    {CommandKind::kRstFwDownload, "rst-fw-download"},
    {CommandKind::kRstFwActivate, "rst-fw-activate"},
    {CommandKind::kPropertyQuery, "property"},
    {CommandKind::kScsiAddress, "scsi-address"},
    {CommandKind::kScsiCdb, "scsi"},
    {CommandKind::kOther, "other"},
    {CommandKind::kOpen, "open"},
};

// Splits "a=1,b=2,c" into key / value pairs (value empty when absent).
std::vector<std::pair<std::string, std::string>> SplitPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The loop runs while start is at most the size, so a trailing comma gives one more empty item;
  // empty items, as in "a=1,,b", are skipped, and that example yields {a,"1"} and {b,""}.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    if (!item.empty()) {
      // Only the first '=' splits, so "label=a=b" yields key "label" with value "a=b".
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        pairs.emplace_back(std::string(item), "");
      else
        pairs.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    // When the last item ends at the text's end, start becomes size plus one, which ends the loop.
    start = end + 1;
  }
  return pairs;
}

// Decimal or 0x-prefixed hexadecimal, within [0, max].
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  // A bare "0x" is not taken as a prefix; it stays decimal and fails at the 'x'. Signs are never
  // accepted.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    // The test runs before multiplying, so v never passes max: v*base+digit <= max holds exactly
    // when v <= (max-digit)/base. With max 255, "255" passes since (255-5)/10 = 25; "256" fails
    // since (255-6)/10 = 24 < 25. The first test keeps max-digit from wrapping when max is below
    // 15.
    if (static_cast<std::uint64_t>(digit) > max || v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

// The default max is T's all-ones value: 255 for uint8_t and 65535 for uint16_t. For int, -1
// widens to the full 64-bit range, and each int field below passes its own bound.
template <class T>
bool Number(const std::string& key, const std::string& text, T* out, std::string* error,
            std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(-1))) {
  std::uint64_t v = 0;
  // Callers may pass a null error; the parse then just fails without a message.
  if (!ParseNumber(text, max, &v)) {
    if (error) *error = "bad number for " + key + ": '" + text + "'";
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// Hex digits, two a byte.
bool HexBytes(const std::string& key, const std::string& text, std::vector<std::uint8_t>* out,
              std::string* error) {
  out->clear();
  // Each pair is parsed as "0x" plus the two digits with a limit of 255, so a non-hex pair fails
  // with Number's message. A lone trailing digit is not read here; the length check after the loop
  // rejects it. Example: "A1B" reads A1, then fails on odd length.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    std::uint8_t v = 0;
    if (!Number(key, "0x" + text.substr(i, 2), &v, error)) return false;
    out->push_back(v);
  }
  // Empty text is rejected as well, so "flashid=" with no digits fails.
  if (text.empty() || text.size() % 2 != 0) {
    if (error) *error = key + " needs hex digits, two a byte: '" + text + "'";
    return false;
  }
  return true;
}

bool Flag(const std::string& key, const std::string& text, bool* out, std::string* error) {
  // An empty value counts as true, so a bare key such as "slot1ro" turns the flag on.
  if (text == "1" || text == "yes" || text == "true" || text.empty()) {
    *out = true;
    return true;
  }
  if (text == "0" || text == "no" || text == "false") {
    *out = false;
    return true;
  }
  if (error) *error = "bad flag for " + key + ": '" + text + "'";
  return false;
}

}  // namespace

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kSat:
      return "sat";
    case Transport::kAta:
      return "ata";
    case Transport::kStorage:
      return "storage";
    case Transport::kMiniport:
      return "miniport";
    case Transport::kBridge:
      return "bridge";
    case Transport::kIrst:
      return "irst";
  }
  // Reached only for a value outside the six enumerators.
  return "?";
}

std::optional<Transport> ParseTransport(std::string_view name) {
  const std::string n = detail::ToLower(name);
  // Parsing compares the lower-cased name against TransportName for each enumerator, so "SAT"
  // parses and names cannot drift between printing and parsing.
  for (Transport t : {Transport::kSat, Transport::kAta, Transport::kStorage, Transport::kMiniport,
                      Transport::kBridge, Transport::kIrst})
    if (n == TransportName(t)) return t;
  return std::nullopt;
}

const char* CommandKindName(CommandKind k) {
  for (const KindName& n : kKindNames)
    if (n.kind == k) return n.name;
  return "?";
}

std::optional<CommandKind> ParseCommandKind(std::string_view name) {
  const std::string n = detail::ToLower(name);
  for (const KindName& k : kKindNames)
    if (n == k.name) return k.kind;
  return std::nullopt;
}

// Keys apply in order straight onto *config, so a later key overrides an earlier one, and on
// failure the fields set by earlier keys stay changed.
bool ParseDriveConfig(std::string_view text, DriveConfig* config, std::string* error) {
  DriveConfig& c = *config;
  for (const auto& [key, value] : SplitPairs(text)) {
    if (key == "model") {
      c.model = value;
    } else if (key == "serial") {
      c.serial = value;
    } else if (key == "fw" || key == "rev") {
      c.firmwareRevision = value;
    } else if (key == "family") {
      c.family = value;
    } else if (key == "bus") {
      const std::string v = detail::ToLower(value);
      if (v == "nvme") {
        c.bus = Bus::kNvme;
      } else if (v == "ata" || v == "sata") {
        c.bus = Bus::kAta;
      } else {
        if (error) *error = "bus must be nvme or ata: '" + value + "'";
        return false;
      }
    } else if (key == "transports") {
      // The list replaces the whole set. Pieces split on '+', and an empty piece, from "storage+"
      // or an empty value, fails because no transport has an empty name; repeated names collapse
      // in the set.
      c.transports.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t end = value.find('+', start);
        if (end == std::string::npos) end = value.size();
        auto t = ParseTransport(value.substr(start, end - start));
        if (!t) {
          if (error) *error = "unknown transport '" + value.substr(start, end - start) + "'";
          return false;
        }
        c.transports.insert(*t);
        start = end + 1;
      }
    } else if (key == "number") {
      if (!Number(key, value, &c.number, error, 999)) return false;
    } else if (key == "volume") {
      if (value.size() != 1 || !std::isalpha(static_cast<unsigned char>(value[0]))) {
        if (error) *error = "volume must be one letter";
        return false;
      }
      // The letter is stored in upper case, so "volume=c" opens as "\\.\C:".
      c.volumeLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    } else if (key == "port" || key == "path" || key == "target" || key == "lun") {
      // Each address key starts from EffectiveAddress, so the first one fixes port to the number
      // set so far. "number=3,lun=1" gives port 3, while "lun=1,number=3" keeps the port from the
      // earlier number.
      ScsiAddress a = c.EffectiveAddress();
      std::uint8_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      if (key == "port") a.port = v;
      if (key == "path") a.pathId = v;
      if (key == "target") a.targetId = v;
      if (key == "lun") a.lun = v;
      c.address = a;
    } else if (key == "image") {
      std::ifstream file(value, std::ios::binary);
      if (!file) {
        if (error) *error = "cannot read image file '" + value + "'";
        return false;
      }
      // The whole file is read as raw bytes and replaces any earlier image.
      c.runningImage.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (key == "revafter") {
      c.revisionAfterUpdate = value;
    } else if (key == "oacs") {
      if (!Number(key, value, &c.nvme.oacs, error)) return false;
    } else if (key == "frmw") {
      std::uint8_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      // An explicit FRMW byte changes only what Identify reports; slots, slot1ro and awr still
      // drive behaviour.
      c.nvme.frmw = v;
    } else if (key == "slots") {
      // Number caps at 7, and the extra test rejects 0; either failure ends with the range
      // message.
      if (!Number(key, value, &c.nvme.slotCount, error, 7) || c.nvme.slotCount < 1) {
        if (error) *error = "slots must be 1 to 7";
        return false;
      }
    } else if (key == "slot1ro") {
      if (!Flag(key, value, &c.nvme.slot1ReadOnly, error)) return false;
    } else if (key == "awr") {
      if (!Flag(key, value, &c.nvme.activationWithoutReset, error)) return false;
    } else if (key == "upgrade") {
      if (!Flag(key, value, &c.nvme.upgradeSupport, error)) return false;
    } else if (key == "dlmc") {
      bool v = true;
      if (!Flag(key, value, &v, error)) return false;
      // One key sets both the supported and the enabled bit, so the two cannot be set apart from
      // the text.
      c.ata.downloadMicrocodeSupported = c.ata.downloadMicrocodeEnabled = v;
    } else if (key == "segmented") {
      bool v = true;
      if (!Flag(key, value, &v, error)) return false;
      c.ata.segmentedSupported = c.ata.segmentedEnabled = v;
    } else if (key == "word235") {
      // 0 and FFFFh mean no per-segment limit for the drive's mode 03h download.
      if (!Number(key, value, &c.ata.word235, error)) return false;
    } else if (key == "maxxfer") {
      if (!Number(key, value, &c.maxTransferBytes, error)) return false;
    } else if (key == "chips") {
      int v = 0;
      if (!Number(key, value, &v, error, 128)) return false;
      c.vendor.chips = v;
    } else if (key == "flashid") {
      std::vector<std::uint8_t> bytes;
      if (!HexBytes(key, value, &bytes, error)) return false;
      if (bytes.size() > 512) {
        if (error) *error = "flashid is at most 512 bytes";
        return false;
      }
      c.vendor.flashIdTable = bytes;
    } else if (key == "fwinfo") {
      // The offset is at most 4095 and the bytes must end by 4096: "4094:AABB" fits exactly, while
      // "4095:AABB" fails. Repeated keys append in order, and any failure in this step ends with
      // the single fwinfo message.
      const std::size_t colon = value.find(':');
      std::size_t offset = 0;
      std::vector<std::uint8_t> bytes;
      if (colon == std::string::npos || !Number(key, value.substr(0, colon), &offset, error, 4095) ||
          !HexBytes(key, value.substr(colon + 1), &bytes, error) || offset + bytes.size() > 4096) {
        if (error) *error = "fwinfo is OFFSET:HEX inside the 4096-byte block: '" + value + "'";
        return false;
      }
      c.vendor.firmwareInfo.emplace_back(offset, bytes);
    } else if (key == "enciphered") {
      bool v = false;
      if (!Flag(key, value, &v, error)) return false;
      c.vendor.encipheredRegions = v;
    } else if (key == "updstatus") {
      std::uint32_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      c.vendor.updateStatus = v;
    } else if (key == "version") {
      c.vendor.version = value;
    } else if (key == "authrefuse") {
      if (!Flag(key, value, &c.vendor.refuseAuthorization, error)) return false;
    } else {
      if (error) *error = "unknown drive key '" + key + "'";
      return false;
    }
  }
  return true;
}

std::vector<DriveConfig> DefaultDrives() {
  // Only the listed fields differ from DriveConfig's defaults; for example, the target keeps
  // firmware revision "SIM10001".
  DriveConfig system;
  system.model = "SIMSYS SSD 512GB";
  system.serial = "SIMSYS00000000000001";
  system.firmwareRevision = "SYS10001";
  system.bus = Bus::kAta;
  system.number = 0;
  system.volumeLetter = 'C';
  system.transports = {Transport::kSat, Transport::kAta};

  DriveConfig target;
  target.model = "QRN4T256B";
  target.serial = "QRN0000000000000001";
  target.family = "TK1202";
  target.bus = Bus::kNvme;
  target.number = 1;
  target.transports = {Transport::kStorage};
  return {system, target};
}

bool ParseFault(std::string_view text, Fault* fault, std::string* error) {
  // Keys fill a fresh Fault, and *fault is written only once every key and the effect check pass,
  // so a failed parse leaves the caller's fault untouched.
  Fault f;
  for (const auto& [key, value] : SplitPairs(text)) {
    if (key == "transport") {
      f.transport = ParseTransport(value);
      if (!f.transport) {
        if (error) *error = "unknown transport '" + value + "'";
        return false;
      }
    } else if (key == "ioctl") {
      std::uint32_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.ioctl = v;
    } else if (key == "kind") {
      f.kind = ParseCommandKind(value);
      if (!f.kind) {
        if (error) *error = "unknown command kind '" + value + "'";
        return false;
      }
    } else if (key == "drive") {
      int v = 0;
      if (!Number(key, value, &v, error, 999)) return false;
      f.drive = v;
    } else if (key == "ata") {
      std::uint8_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.ataCommand = v;
    } else if (key == "nvme") {
      std::uint8_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.nvmeOpcode = v;
    } else if (key == "sub") {
      std::uint16_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.subCode = v;
    } else if (key == "features") {
      std::uint16_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.features = v;
    } else if (key == "cdw10" || key == "cdw14") {
      std::uint32_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      (key == "cdw10" ? f.cdw10 : f.cdw14) = v;
    } else if (key == "path") {
      f.path = value;
    } else if (key == "nth") {
      // Zero is rejected because nth counts from 1.
      if (!Number(key, value, &f.nth, error) || f.nth == 0) {
        if (error) *error = "nth counts from 1";
        return false;
      }
    } else if (key == "every") {
      if (!Flag(key, value, &f.every, error)) return false;
    } else if (key == "after") {
      if (!Flag(key, value, &f.afterDrive, error)) return false;
    } else if (key == "times") {
      if (!Number(key, value, &f.times, error)) return false;
    } else if (key == "win") {
      std::uint32_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.winError = v;
    } else if (key == "ata_error") {
      std::uint8_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.ataError = v;
    } else if (key == "ata_status") {
      if (!Number(key, value, &f.ataStatus, error)) return false;
    } else if (key == "nvme_status") {
      std::uint16_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.nvmeStatus = v;
    } else if (key == "sense") {
      // key/asc/ascq in hex
      Sense s;
      // The three parts are written through these pointers in order: key, then asc, then ascq.
      std::uint8_t* parts[3] = {&s.key, &s.asc, &s.ascq};
      std::size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        std::size_t end = value.find('/', start);
        // Parts one and two must end at a '/' and part three must not, so "3/11" and "3/11/0/1"
        // both fail.
        if ((end == std::string::npos) != (i == 2)) {
          if (error) *error = "sense is key/asc/ascq";
          return false;
        }
        if (end == std::string::npos) end = value.size();
        // Hex bytes, with or without their "0x" ("3/0x11/0" as "3/11/0").
        const std::string part = value.substr(start, end - start);
        const bool prefixed = part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        // An empty part becomes "0x", which ParseNumber rejects.
        if (!Number(key, prefixed ? part : "0x" + part, parts[i], error)) return false;
        start = end + 1;
      }
      f.sense = s;
    } else if (key == "srb") {
      std::uint32_t v = 0;
      if (!Number(key, value, &v, error)) return false;
      f.srbReturnCode = v;
    } else if (key == "delay") {
      if (!Number(key, value, &f.delayMs, error)) return false;
    } else if (key == "drop") {
      if (!Flag(key, value, &f.drop, error)) return false;
    } else if (key == "label") {
      f.label = value;
    } else {
      if (error) *error = "unknown fault key '" + key + "'";
      return false;
    }
  }
  // The keys that pick which commands match, such as transport, kind or nth, do not count here; at
  // least one of the listed effects must be set.
  if (!(f.winError || f.ataError || f.nvmeStatus || f.sense || f.srbReturnCode || f.delayMs || f.drop)) {
    if (error) *error = "the fault has no effect (win, ata_error, nvme_status, sense, srb, delay or drop)";
    return false;
  }
  *fault = std::move(f);
  return true;
}

}  // namespace sim
