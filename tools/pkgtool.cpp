// zentrapkg: build, list, verify and extract firmware packages.
#include "tools/pkgtool.h"

#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "app/controller_table.h"
#include "common/console.h"
#include "package/des_cipher.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "settings.h"

namespace pkgtool {
namespace {

namespace fs = std::filesystem;

constexpr const char kUsage[] =
    "usage: zentrapkg build MANIFEST.json -o OUT.pkg [--key HEX]\n"
    "       zentrapkg list PKG [--key HEX]\n"
    "       zentrapkg verify PKG [--key HEX]\n"
    "       zentrapkg extract PKG --entry N [--section S] -o FILE [--key HEX]\n"
    "HEX is the 8-byte package key as 16 hex digits (default: the build's key).\n";

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* out, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Fail(error, "cannot read " + path + ": is a directory");
  // A device or FIFO (/dev/zero, a pipe) would be read forever or block.
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
    return Fail(error, "cannot read " + path + ": not a regular file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  out->clear();
  std::uint8_t chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Fail(error, "cannot read " + path);
  return true;
}

// Writes beside the target under a temporary name and renames it into place,
// so that a failed run leaves no half-written output.
bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size,
                         std::string* error) {
  const std::string temp = path + ".zentrapkg-tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return Fail(error, "cannot create " + temp + ": " + std::strerror(errno));
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temp, ec);
    return Fail(error, "cannot write " + temp);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Fail(error, "cannot rename " + temp + " to " + path);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

struct ManifestReader {
  std::string baseDir;
  std::string* error;

  bool CheckKeys(const cJSON* object, const std::set<std::string>& known, const std::string& where) {
    for (const cJSON* item = object->child; item; item = item->next) {
      const std::string key = item->string ? item->string : "";
      if (!key.empty() && key[0] == '_') continue;  // comments and private notes
      if (!known.count(key)) return Fail(error, where + ": unknown field \"" + key + "\"");
    }
    return true;
  }

  bool Number(const cJSON* item, const std::string& what, double max, std::uint64_t* out) {
    if (cJSON_IsBool(item)) {
      *out = cJSON_IsTrue(item) ? 1 : 0;
      return true;
    }
    if (!cJSON_IsNumber(item)) return Fail(error, what + " must be a number");
    const double v = item->valuedouble;
    if (v < 0 || v > max || std::floor(v) != v) {
      return Fail(error, what + " must be a whole number from 0 to " +
                             std::to_string(static_cast<std::uint64_t>(max)));
    }
    *out = static_cast<std::uint64_t>(v);
    return true;
  }

  template <typename T>
  bool Optional(const cJSON* object, const char* key, const std::string& where, T* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!item) return true;
    std::uint64_t v;
    if (!Number(item, where + ": " + key, static_cast<double>(static_cast<T>(~T{0})), &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }

  bool Text(const cJSON* object, const char* key, const std::string& where, bool required, std::string* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!item) return required ? Fail(error, where + ": missing field \"" + key + "\"") : true;
    if (!cJSON_IsString(item)) return Fail(error, where + ": " + key + " must be a text");
    *out = item->valuestring;
    return true;
  }

  // A text, or a list of texts joined with ",".
  bool NameList(const cJSON* object, const char* key, const std::string& where, bool required,
                std::string* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!item) return required ? Fail(error, where + ": missing field \"" + key + "\"") : true;
    if (cJSON_IsString(item)) {
      *out = item->valuestring;
      return true;
    }
    if (!cJSON_IsArray(item)) return Fail(error, where + ": " + key + " must be a text or a list of texts");
    out->clear();
    for (const cJSON* name = item->child; name; name = name->next) {
      if (!cJSON_IsString(name)) return Fail(error, where + ": " + key + " must hold texts only");
      if (!out->empty()) out->push_back(',');
      out->append(name->valuestring);
    }
    return true;
  }

  bool Section(const cJSON* item, const std::string& where, SectionDefinition* out) {
    if (cJSON_IsNull(item)) return true;  // an empty section
    if (!cJSON_IsObject(item)) return Fail(error, where + " must be an object or null");
    if (!CheckKeys(item, {"file", "present"}, where)) return false;
    std::string file;
    if (!Text(item, "file", where, true, &file)) return false;
    const fs::path path = fs::path(file).is_absolute() ? fs::path(file) : fs::path(baseDir) / file;
    std::string readError;
    if (!ReadWholeFile(path.string(), &out->data, &readError)) return Fail(error, where + ": " + readError);
    if (const cJSON* present = cJSON_GetObjectItemCaseSensitive(item, "present")) {
      std::uint64_t v;
      if (!Number(present, where + ": present", 255, &v)) return false;
      out->present = static_cast<std::uint8_t>(v);
    }
    return true;
  }

  bool Entry(const cJSON* item, std::size_t index, EntryDefinition* e) {
    const std::string where = "entry " + std::to_string(index);
    if (!cJSON_IsObject(item)) return Fail(error, where + " must be an object");
    if (!CheckKeys(
            item,
            {"ctrlName", "flashNames", "flashNames2", "targetVersion", "newFwRever", "flashIdText",
             "versionNames", "wideVersionNames", "versionNameCount", "chipCount", "haveSpi", "standardPath",
             "hasPhy", "twoStage", "secondStageDelay", "activateAfterUpdate", "sections", "patches"},
            where)) {
      return false;
    }
    if (!Text(item, "ctrlName", where, true, &e->ctrlName) ||
        !NameList(item, "flashNames", where, true, &e->flashNames) ||
        !NameList(item, "flashNames2", where, false, &e->flashNames2) ||
        !Text(item, "targetVersion", where, false, &e->targetVersion) ||
        !Text(item, "newFwRever", where, false, &e->newFwRever) ||
        !Text(item, "flashIdText", where, false, &e->flashIdText)) {
      return false;
    }
    if (!e->flashIdText.empty()) {
      bool hex = e->flashIdText.size() == 12;
      for (char c : e->flashIdText) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
      if (!hex) return Fail(error, where + ": flashIdText must be 12 upper-case hex digits");
    }
    const cJSON* names = cJSON_GetObjectItemCaseSensitive(item, "versionNames");
    if (!names) return Fail(error, where + ": missing field \"versionNames\"");
    if (!cJSON_IsArray(names)) return Fail(error, where + ": versionNames must be a list of texts");
    for (const cJSON* name = names->child; name; name = name->next) {
      if (!cJSON_IsString(name)) return Fail(error, where + ": versionNames must hold texts only");
      e->versionNames.emplace_back(name->valuestring);
    }
    std::uint8_t wide = 0;
    std::uint16_t nameCount = 0;
    if (!Optional(item, "wideVersionNames", where, &wide) ||
        !Optional(item, "chipCount", where, &e->chipCount) ||
        !Optional(item, "haveSpi", where, &e->haveSpi) ||
        !Optional(item, "standardPath", where, &e->standardPath) ||
        !Optional(item, "hasPhy", where, &e->hasPhy) || !Optional(item, "twoStage", where, &e->twoStage) ||
        !Optional(item, "secondStageDelay", where, &e->secondStageDelay) ||
        !Optional(item, "activateAfterUpdate", where, &e->activateAfterUpdate) ||
        !Optional(item, "versionNameCount", where, &nameCount)) {
      return false;
    }
    e->wideVersionNames = wide != 0;
    if (cJSON_GetObjectItemCaseSensitive(item, "versionNameCount")) e->versionNameCount = nameCount;

    const cJSON* sections = cJSON_GetObjectItemCaseSensitive(item, "sections");
    if (!sections) return Fail(error, where + ": missing field \"sections\"");
    const int count = cJSON_IsArray(sections) ? cJSON_GetArraySize(sections) : -1;
    if (count < 1 || count > 3) return Fail(error, where + ": sections must be a list of 1 to 3 sections");
    for (int s = 0; s < count; ++s) {
      if (!Section(cJSON_GetArrayItem(sections, s), where + " section " + std::to_string(s),
                   &e->sections[s])) {
        return false;
      }
    }
    if (e->sections[0].data.empty()) return Fail(error, where + " section 0: the main image is empty");

    if (const cJSON* patches = cJSON_GetObjectItemCaseSensitive(item, "patches")) {
      if (!cJSON_IsArray(patches)) return Fail(error, where + ": patches must be a list");
      for (const cJSON* p = patches->child; p; p = p->next) {
        const std::string pw = where + " patch";
        if (!cJSON_IsObject(p)) return Fail(error, pw + " must be an object");
        if (!CheckKeys(p, {"offset", "hex"}, pw)) return false;
        EntryPatch patch;
        std::uint64_t offset;
        const cJSON* o = cJSON_GetObjectItemCaseSensitive(p, "offset");
        if (!o) return Fail(error, pw + ": missing field \"offset\"");
        if (!Number(o, pw + ": offset", kPackageEntrySize - 1, &offset)) return false;
        patch.offset = static_cast<std::uint32_t>(offset);
        std::string hex;
        if (!Text(p, "hex", pw, true, &hex)) return false;
        if (hex.size() % 2 != 0) return Fail(error, pw + ": hex must have an even number of digits");
        for (std::size_t i = 0; i < hex.size(); i += 2) {
          unsigned v;
          if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1 ||
              !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
              !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
            return Fail(error, pw + ": hex holds a non-hex digit");
          }
          patch.bytes.push_back(static_cast<std::uint8_t>(v));
        }
        e->patches.push_back(std::move(patch));
      }
    }
    return true;
  }

  bool Package(const cJSON* root, PackageDefinition* out) {
    if (!cJSON_IsObject(root)) return Fail(error, "manifest must be a JSON object");
    if (!CheckKeys(root, {"xorCheck", "headerValue", "sectionAlignment", "entries"}, "manifest"))
      return false;
    if (!Optional(root, "xorCheck", "manifest", &out->xorCheck) ||
        !Optional(root, "headerValue", "manifest", &out->headerValue) ||
        !Optional(root, "sectionAlignment", "manifest", &out->sectionAlignment)) {
      return false;
    }
    const cJSON* entries = cJSON_GetObjectItemCaseSensitive(root, "entries");
    if (!entries) return Fail(error, "manifest: missing field \"entries\"");
    if (!cJSON_IsArray(entries) || cJSON_GetArraySize(entries) < 1) {
      return Fail(error, "manifest: entries must be a list of at least one entry");
    }
    std::size_t index = 0;
    for (const cJSON* item = entries->child; item; item = item->next, ++index) {
      out->entries.emplace_back();
      if (!Entry(item, index, &out->entries.back())) return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

struct Options {
  std::vector<std::string> positional;
  std::string output;
  std::array<std::uint8_t, 8> key = settings::kPackageKey;
  long entry = -1;
  long section = 0;
};

int Error(const std::string& text) {
  std::fprintf(stderr, "zentrapkg: error: %s\n", text.c_str());
  return 1;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "zentrapkg: error: %s\n%s", text.c_str(), kUsage);
  return 2;
}

bool ParseIndex(const std::string& text, long max, long* out) {
  if (text.empty() || text.size() > 6) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

// A package read and deciphered for list / verify / extract.
struct LoadedPackage {
  std::vector<std::uint8_t> buffer;  // deciphered, padded to 512
  std::uint32_t fileSize = 0;
};

bool ReadPackage(const std::string& path, const std::array<std::uint8_t, 8>& key, LoadedPackage* out,
                 std::string* error) {
  std::vector<std::uint8_t> file;
  if (!ReadWholeFile(path, &file, error)) return false;
  if (file.size() > 0xFFFFFFFFull - 511) return Fail(error, path + " is too large for a package");
  out->fileSize = static_cast<std::uint32_t>(file.size());
  out->buffer.assign((file.size() + 511) & ~std::size_t{511}, 0);
  if (!file.empty()) std::memcpy(out->buffer.data(), file.data(), file.size());
  if (!out->buffer.empty()) {
    DesCipher().Run(DesCipher::kDecipher, out->buffer.data(), static_cast<std::uint32_t>(out->buffer.size()),
                    out->buffer.data(), key.data());
  }
  return true;
}

bool ReadValidPackage(const std::string& path, const std::array<std::uint8_t, 8>& key, LoadedPackage* out,
                      std::string* error) {
  if (!ReadPackage(path, key, out, error)) return false;
  std::vector<std::string> problems;
  if (!CheckPackageContent(out->buffer.data(), static_cast<std::uint32_t>(out->buffer.size()), out->fileSize,
                           &problems)) {
    return Fail(error,
                path + " is not a valid package: " + problems.front() +
                    (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : ""));
  }
  return true;
}

int Build(const Options& o) {
  if (o.positional.size() != 1) return UsageError("build needs one manifest");
  if (o.output.empty()) return UsageError("build needs -o OUT.pkg");
  PackageDefinition definition;
  std::string error;
  if (!LoadManifest(o.positional[0], &definition, &error)) return Error(error);
  BuiltPackage built;
  if (!BuildPackage(definition, &built, &error, o.key.data())) return Error(error);
  if (!WriteFileAtomically(o.output, built.enciphered.data(), built.enciphered.size(), &error))
    return Error(error);
  LogPrintf("zentrapkg: wrote %s (%zu bytes, %zu entries)\n", o.output.c_str(), built.enciphered.size(),
            definition.entries.size());
  return 0;
}

void ListEntry(const LoadedPackage& p, std::uint32_t index) {
  const PackageEntry e(p.buffer.data() + pkgfmt::kHeaderSize + index * kPackageEntrySize);
  LogPrintf("entry %" PRIu32 ":\n", index);
  LogPrintf("  ctrlName            %s\n", Quoted(e.ctrlName()).c_str());
  LogPrintf("  flashNames          %s\n", Quoted(e.flashNames()).c_str());
  LogPrintf("  flashNames2         %s\n", Quoted(e.flashNames2()).c_str());
  LogPrintf("  targetVersion       %s\n", Quoted(e.targetVersion()).c_str());
  LogPrintf("  newFwRever          %s\n", Quoted(e.newFwRever()).c_str());
  LogPrintf("  flashIdText         %s\n", Quoted(e.flashIdText()).c_str());
  LogPrintf("  wideVersionNames    %u (%zu-byte slots)\n", e.wideVersionNames(), e.versionNameWidth());
  LogPrintf("  versionNameCount    %u\n", e.versionNameCount());
  const std::size_t shown = std::min<std::size_t>(e.versionNameCount(), e.versionNameCapacity());
  for (std::size_t i = 0; i < shown; ++i)
    LogPrintf("    versionName[%zu]    %s\n", i, Quoted(e.versionName(i)).c_str());
  LogPrintf("  chipCount           %u\n", e.chipCount());
  LogPrintf("  haveSpi             %u\n", e.haveSpi());
  LogPrintf("  standardPath        %u\n", e.standardPath());
  LogPrintf("  hasPhy              %u\n", e.hasPhy());
  LogPrintf("  twoStage            %u\n", e.twoStage());
  LogPrintf("  secondStageDelay    %u\n", e.secondStageDelay());
  LogPrintf("  activateAfterUpdate %u\n", e.activateAfterUpdate());
  for (std::uint32_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
    const CodeSection c = e.section(s);
    const bool inside = static_cast<std::uint64_t>(c.offset) + c.length <= p.buffer.size();
    char crc[32] = "outside the package";
    if (inside) {
      std::snprintf(crc, sizeof crc, "crc32 %08" PRIX32,
                    ~CalcImageCrc(0xFFFFFFFFu, p.buffer.data() + c.offset, c.length));
    }
    LogPrintf("  section %" PRIu32 "           length %" PRIu32 " offset %" PRIu32 " present %u %s\n", s,
              c.length, c.offset, c.present, crc);
  }
}

int List(const Options& o) {
  if (o.positional.size() != 1) return UsageError("list needs one package");
  LoadedPackage p;
  std::string error;
  if (!ReadValidPackage(o.positional[0], o.key, &p, &error)) return Error(error);
  const PackageHeader h(p.buffer.data());
  LogPrintf("package %s: %" PRIu32 " bytes (%zu deciphered with padding)\n", o.positional[0].c_str(),
            p.fileSize, p.buffer.size());
  LogPrintf("header: magic \"gkpu\", xorCheck %" PRIu32 ", entryCount %" PRIu32 ", fileSize %" PRIu32
            ", headerValue %" PRIu32 "\n",
            h.xorCheck(), h.entryCount(), h.fileSize(), h.headerValue());
  for (std::uint32_t i = 0; i < h.entryCount(); ++i) ListEntry(p, i);
  return 0;
}

int Verify(const Options& o) {
  if (o.positional.size() != 1) return UsageError("verify needs one package");
  LoadedPackage p;
  std::string error;
  if (!ReadPackage(o.positional[0], o.key, &p, &error)) return Error(error);
  std::vector<std::string> problems;
  const std::uint32_t length = static_cast<std::uint32_t>(p.buffer.size());
  const bool loads = CheckPackageContent(p.buffer.data(), length, p.fileSize, &problems);
  std::vector<std::string> notes;
  if (length >= pkgfmt::kHeaderSize && PackageHeader(p.buffer.data()).HasMagic()) {
    const PackageHeader h(p.buffer.data());
    const std::uint64_t fits = (length - pkgfmt::kHeaderSize) / kPackageEntrySize;
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(h.entryCount(), fits));
    if (h.entryCount() == 0) {
      problems.push_back("no entry: the updater takes the controller name from entry 0");
    } else {
      const PackageEntry first(p.buffer.data() + pkgfmt::kHeaderSize);
      const std::string name(first.ctrlName().substr(0, 6));
      // The updater looks the first six characters up in its controller
      // table, row by row, up to the terminator row.
      bool known = false;
      for (const ControllerRow& row : ControllerTable) {
        if (row.type == 0) break;
        known = known || std::strncmp(name.c_str(), row.name, 6) == 0;
      }
      if (!known)
        problems.push_back("entry 0: controller name " + Quoted(first.ctrlName()) +
                           " is not a known controller");
    }
    if (h.entryCount() > kMaxPackageEntries) {
      notes.push_back("entries from 48 on are never examined by the updater (" +
                      std::to_string(h.entryCount()) + " in the package)");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const PackageEntry e(p.buffer.data() + pkgfmt::kHeaderSize + i * kPackageEntrySize);
      const std::string where = "entry " + std::to_string(i);
      if (e.versionNameCount() > e.versionNameCapacity()) {
        problems.push_back(where + ": versionNameCount " + std::to_string(e.versionNameCount()) +
                           " exceeds the " + std::to_string(e.versionNameCapacity()) + " version-name slots");
      }
      if (e.flashNames().size() == pkgfmt::kFlashNamesWidth)
        problems.push_back(where + ": flashNames is not NUL-terminated");
      if (e.flashNames2().size() == pkgfmt::kFlashNames2Width) {
        problems.push_back(where + ": flashNames2 is not NUL-terminated");
      }
      if (e.imageLength() == 0) problems.push_back(where + ": section 0 (the main image) is empty");
    }
  }
  for (const std::string& note : notes) LogPrintf("verify: note: %s\n", note.c_str());
  for (const std::string& problem : problems) LogPrintf("verify: FAIL: %s\n", problem.c_str());
  if (!loads || !problems.empty()) {
    LogPrintf("verify: %s is NOT a valid package (%zu problem%s)\n", o.positional[0].c_str(), problems.size(),
              problems.size() == 1 ? "" : "s");
    return 1;
  }
  LogPrintf("verify: %s is a valid package (%" PRIu32 " entries)\n", o.positional[0].c_str(),
            PackageHeader(p.buffer.data()).entryCount());
  return 0;
}

int Extract(const Options& o) {
  if (o.positional.size() != 1) return UsageError("extract needs one package");
  if (o.entry < 0) return UsageError("extract needs --entry N");
  if (o.output.empty()) return UsageError("extract needs -o FILE");
  LoadedPackage p;
  std::string error;
  if (!ReadValidPackage(o.positional[0], o.key, &p, &error)) return Error(error);
  const PackageHeader h(p.buffer.data());
  if (static_cast<std::uint64_t>(o.entry) >= h.entryCount()) {
    return Error("entry " + std::to_string(o.entry) + " does not exist (the package has " +
                 std::to_string(h.entryCount()) + ")");
  }
  const PackageEntry e(p.buffer.data() + pkgfmt::kHeaderSize + o.entry * kPackageEntrySize);
  const CodeSection c = e.section(static_cast<std::size_t>(o.section));
  if (c.length == 0) {
    return Error("entry " + std::to_string(o.entry) + " section " + std::to_string(o.section) + " is empty");
  }
  if (!WriteFileAtomically(o.output, p.buffer.data() + c.offset, c.length, &error)) return Error(error);
  LogPrintf("zentrapkg: wrote %s (%" PRIu32 " bytes)\n", o.output.c_str(), c.length);
  return 0;
}

}  // namespace

bool ParseKeyHex(const std::string& text, std::array<std::uint8_t, 8>* key) {
  if (text.size() != 16) return false;
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  *key = bytes;
  return true;
}

// cJSON_Delete's calling convention differs between builds (__stdcall in
// the 32-bit Windows one): called from a deleter object, not by pointer.
struct CJsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};

bool ParseManifest(const std::string& json, const std::string& baseDir, PackageDefinition* out,
                   std::string* error) {
  std::unique_ptr<cJSON, CJsonDelete> root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root) {
    const char* at = cJSON_GetErrorPtr();
    std::size_t line = 1;
    if (at && at >= json.data() && at <= json.data() + json.size()) {
      for (const char* c = json.data(); c < at; ++c) line += *c == '\n';
    }
    return Fail(error, "manifest is not valid JSON (near line " + std::to_string(line) + ")");
  }
  std::string local;
  ManifestReader reader{baseDir, error ? error : &local};
  reader.error->clear();
  *out = PackageDefinition{};
  return reader.Package(root.get(), out);
}

bool LoadManifest(const std::string& path, PackageDefinition* out, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, error)) return false;
  const std::string json(bytes.begin(), bytes.end());
  std::string local;
  std::string* err = error ? error : &local;
  if (!ParseManifest(json, fs::path(path).parent_path().string(), out, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

int ZentrapkgMain(int argc, char** argv) {
  if (argc < 2) return UsageError("no command");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    LogPrintf("%s", kUsage);
    return 0;
  }
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-o" || arg == "--key" || arg == "--entry" || arg == "--section") {
      if (!hasValue) return UsageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "-o") {
        o.output = value;
      } else if (arg == "--key") {
        if (!ParseKeyHex(value, &o.key))
          return UsageError("bad key \"" + value + "\": expected 16 hex digits");
      } else if (arg == "--entry") {
        if (!ParseIndex(value, 0xFFFFF, &o.entry)) return UsageError("bad entry number \"" + value + "\"");
      } else if (!ParseIndex(value, 2, &o.section)) {
        return UsageError("bad section number \"" + value + "\" (0, 1 or 2)");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      o.positional.push_back(arg);
    }
  }
  if (command == "build") return Build(o);
  if (command == "list") return List(o);
  if (command == "verify") return Verify(o);
  if (command == "extract") return Extract(o);
  return UsageError("unknown command \"" + command + "\"");
}

}  // namespace pkgtool
