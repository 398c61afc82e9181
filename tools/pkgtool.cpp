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

// Each command's usage text is kept apart so that `command -h` can print its own text with
// kKeyNote appended, while Usage joins all of them for the top-level help and for every usage
// error.
constexpr const char kBuildUsage[] =
    "usage: zentrapkg build MANIFEST.json -o OUT.pkg [--key HEX] [--any-controller]\n"
    "  Builds a package from the manifest and its section files (OUT may be - for\n"
    "  standard output). Every entry's controller name must be one the updater\n"
    "  knows; --any-controller allows others (for a new controller family).\n";
constexpr const char kListUsage[] =
    "usage: zentrapkg list PKG [--key HEX]\n"
    "  Prints the header and every field of every entry.\n";
constexpr const char kVerifyUsage[] =
    "usage: zentrapkg verify PKG [--key HEX]\n"
    "  Runs every check the updater makes; exit 0 only for a valid package. A file\n"
    "  whose header does not decipher (wrong key, or no package) is refused at once.\n";
constexpr const char kExtractUsage[] =
    "usage: zentrapkg extract PKG --entry N [--section S] -o FILE [--key HEX]\n"
    "       zentrapkg extract PKG -o DIR [--key HEX]\n"
    "  Writes section S (default 0) of entry N to FILE (- for standard output), or\n"
    "  every section and a manifest.json to the folder DIR, from which build makes\n"
    "  the same package byte for byte.\n";
constexpr const char kKeyNote[] =
    "HEX is the 8-byte package key as 16 hex digits (default: the build's key).\n";

// The full help, in the order build, list, verify, extract, then the key note; UsageError appends
// it after every message.
std::string Usage() {
  return std::string(kBuildUsage) + kListUsage + kVerifyUsage + kExtractUsage + kKeyNote;
}

// Always returns false, so callers can write `return Fail(error, ...)`. A null `error` only drops
// the text.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Reads the whole file into `out` in 64 KiB chunks. A path that does not exist passes both
// filesystem checks and is then reported by fopen with the system's reason. `out` is cleared only
// once the file is open, so a failed open leaves it as it was.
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
  // fread returns 0 both at end of file and on an error, so the loop alone cannot tell the two
  // apart; ferror decides before the file is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
  return true;
}

// Writes beside the target under a temporary name and renames it into place,
// so that a failed run leaves no half-written output. "-" is standard output.
// Errors name the user's path and the system's reason.
bool WriteFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size,
                         std::string* error) {
  // Standard output is written directly, with no temporary file. A zero size skips fwrite, so
  // `data` may be null. The flush surfaces a write error that buffering would otherwise hide until
  // exit.
  if (path == "-") {
    const bool written = size == 0 || std::fwrite(data, 1, size, stdout) == size;
    if (!written || std::fflush(stdout) != 0)
      return Fail(error, std::string("cannot write to standard output: ") + std::strerror(errno));
    return true;
  }
  // The temporary file sits in the target's own directory, so the rename stays on one file system.
  // A stale temporary of the same name is truncated by "wb".
  const std::string temp = path + ".zentrapkg-tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return Fail(error, "cannot create " + path + ": " + std::strerror(errno));
  // errno is cleared so that a short write that sets no errno is reported as "short write", not
  // with a stale reason.
  errno = 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  int reason = written ? 0 : errno;
  // fclose flushes the stream's buffer and can fail there. Its errno becomes the reason only if
  // the write itself had succeeded, so the first failure is the one reported.
  if (std::fclose(file) != 0 && written) {
    written = false;
    reason = errno;
  }
  std::error_code ec;
  if (!written) {
    fs::remove(temp, ec);
    return Fail(error, "cannot write " + path + ": " + (reason ? std::strerror(reason) : "short write"));
  }
  // std::filesystem::rename replaces an existing regular file at `path`, so a previous output is
  // swapped for the new one in a single step.
  fs::rename(temp, path, ec);
  if (ec) {
    // The message is copied before remove runs, because remove reuses `ec` and would overwrite the
    // reason the rename failed.
    const std::string why = ec.message();
    fs::remove(temp, ec);
    return Fail(error, "cannot write " + path + ": " + why);
  }
  return true;
}

// What the tool says about its outputs: on standard error when the output
// itself goes to standard output.
void Note(const std::string& output, const std::string& text) {
  // When the output itself is standard output, notes go to standard error so they never mix with
  // the package bytes. stdout is flushed first so that bytes already written come before the note.
  if (output == "-") {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
  } else {
    LogPrintf("%s\n", text.c_str());
  }
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

struct ManifestReader {
  // Relative section file names in the manifest are joined to this directory. LoadManifest sets it
  // to the manifest's parent directory.
  std::string baseDir;
  // Never null: ParseManifest points it at a local string when its caller passes none, so the
  // members below can write it without a check.
  std::string* error;

  // Rejects any member name outside `known`. Names starting with '_' are skipped so that manifests
  // can carry notes. A member with no name is checked as the empty key, which is never known, so
  // it fails as unknown field "".
  bool CheckKeys(const cJSON* object, const std::set<std::string>& known, const std::string& where) {
    for (const cJSON* item = object->child; item; item = item->next) {
      const std::string key = item->string ? item->string : "";
      if (!key.empty() && key[0] == '_') continue;  // comments and private notes
      if (!known.count(key)) return Fail(error, where + ": unknown field \"" + key + "\"");
    }
    return true;
  }

  // Booleans count as 0 and 1. Numbers must be whole and lie in 0..max: 3.5 fails, and so does 256
  // when max is 255. The value is read from cJSON's double.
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

  // The limit is T's all-ones value. For uint8_t, ~T{0} is promoted to int -1 and cast back to
  // 255; for uint16_t it is 65535. An absent key leaves *out at its default and succeeds.
  template <typename T>
  bool Optional(const cJSON* object, const char* key, const std::string& where, T* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!item) return true;
    std::uint64_t v;
    if (!Number(item, where + ": " + key, static_cast<double>(static_cast<T>(~T{0})), &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }

  // A missing field fails only when `required` is set; otherwise *out is left unchanged. A field
  // that is present but not a string always fails.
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

  // null leaves the section at its defaults: no data and no present value. A relative `file` is
  // resolved against baseDir, and the whole file becomes the section's data. `present`, when
  // given, must lie in 0..255.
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

  // Unknown keys are rejected before any section file is read, so a misspelt field fails quickly.
  // The required fields are ctrlName, flashNames, versionNames and sections; flashIdText, when
  // non-empty, must be exactly 12 digits in 0-9 or A-F, so lower case fails.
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
    // versionNames must be present, but the list may be empty; each name is appended in order.
    const cJSON* names = cJSON_GetObjectItemCaseSensitive(item, "versionNames");
    if (!names) return Fail(error, where + ": missing field \"versionNames\"");
    if (!cJSON_IsArray(names)) return Fail(error, where + ": versionNames must be a list of texts");
    for (const cJSON* name = names->child; name; name = name->next) {
      if (!cJSON_IsString(name)) return Fail(error, where + ": versionNames must hold texts only");
      e->versionNames.emplace_back(name->valuestring);
    }
    // wideVersionNames is read as a number in 0..255, and any value other than 0 becomes true. The
    // count is read into a local because versionNameCount is set below only when the key is
    // present.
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
    // Without this key the entry's count stays at its default; with it, the given number overrides
    // the length of the list.
    if (cJSON_GetObjectItemCaseSensitive(item, "versionNameCount")) e->versionNameCount = nameCount;

    // One to three sections fill slots 0, 1 and 2 in order, and unlisted slots stay empty. A null
    // or empty section 0 fails at the main-image check below.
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
        // The patch offset must lie inside one entry: 0..kPackageEntrySize-1.
        if (!Number(o, pw + ": offset", kPackageEntrySize - 1, &offset)) return false;
        patch.offset = static_cast<std::uint32_t>(offset);
        std::string hex;
        if (!Text(p, "hex", pw, true, &hex)) return false;
        if (hex.size() % 2 != 0) return Fail(error, pw + ": hex must have an even number of digits");
        // Each pair of digits gives one byte: "0AFF" gives 0x0A, 0xFF. sscanf with %2x would also
        // accept a leading space or a sign such as "+5", so both characters are also checked with
        // isxdigit.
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

  // The root must be an object with only xorCheck, headerValue, sectionAlignment and entries. The
  // three numbers are optional, each limited to its field's type, and entries must be a list of at
  // least one entry.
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
    // Each entry is appended before it is parsed, so indexes in error messages match the
    // manifest's order. On failure the partly filled definition is left in *out.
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
  // Without --key, packages are enciphered and deciphered with the build's key.
  std::array<std::uint8_t, 8> key = settings::kPackageKey;
  // -1 means --entry was not given; Extract then writes the whole package to a folder.
  long entry = -1;
  long section = 0;
  // Set only when --section parsed, so that Extract can refuse --section without --entry even for
  // the default section 0.
  bool sectionGiven = false;
  bool anyController = false;
};

// Exit code 1 for a failed operation; UsageError below returns 2 for a bad command line and
// appends the full usage.
int Error(const std::string& text) {
  std::fprintf(stderr, "zentrapkg: error: %s\n", text.c_str());
  return 1;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "zentrapkg: error: %s\n%s", text.c_str(), Usage().c_str());
  return 2;
}

// Accepts only 1 to 6 decimal digits, with no sign, so the value stays at most 999999 and cannot
// overflow. "007" gives 7; "12a" and "" fail; *out is unchanged on failure.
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

// Prints a fixed-width text field unambiguously: quotes and backslashes are escaped with a
// backslash, other bytes outside 0x20..0x7E become \xNN. A newline becomes \x0A.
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
  // The file's bytes, followed by zeros up to the next multiple of 512, deciphered in place.
  // fileSize keeps the file's own length.
  std::vector<std::uint8_t> buffer;  // deciphered, padded to 512
  std::uint32_t fileSize = 0;
};

// The header block alone, deciphered: a file that is no package under this
// key is refused before anything else is read or deciphered (a 2 GiB file of
// zeros takes no time). False with the reason in `error`.
bool HeaderDeciphers(const std::string& path, const std::array<std::uint8_t, 8>& key, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  std::uint8_t header[pkgfmt::kHeaderSize] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got == 0) return true;  // empty: the content checks name it
  DesCipher().Run(DesCipher::kDecipher, header, sizeof header, header, key.data());
  if (PackageHeader(header).HasMagic()) return true;
  char text[160];
  std::snprintf(text, sizeof text, "magic is %02X %02X %02X %02X, not \"gkpu\" (wrong key or not a package)",
                header[0], header[1], header[2], header[3]);
  return Fail(error, text);
}

// Anything that is not a regular file is refused before HeaderDeciphers opens it, since a device
// or FIFO could block there.
bool ReadPackage(const std::string& path, const std::array<std::uint8_t, 8>& key, LoadedPackage* out,
                 std::string* error) {
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
    return Fail(error, "cannot read " + path + ": not a regular file");
  std::string header;
  if (!HeaderDeciphers(path, key, &header)) {
    // An open failure is passed on as it is; any other header failure is reported as an invalid
    // package.
    if (header.rfind("cannot open", 0) == 0) return Fail(error, header);
    return Fail(error, path + " is not a valid package: " + header);
  }
  std::vector<std::uint8_t> file;
  if (!ReadWholeFile(path, &file, error)) return false;
  // The limit keeps the size rounded up to 512 within 32 bits: 0xFFFFFFFF - 511 rounds up to
  // 0xFFFFFE00. For example, 1000 bytes are padded to 1024.
  if (file.size() > 0xFFFFFFFFull - 511) return Fail(error, path + " is too large for a package");
  out->fileSize = static_cast<std::uint32_t>(file.size());
  out->buffer.assign((file.size() + 511) & ~std::size_t{511}, 0);
  if (!file.empty()) std::memcpy(out->buffer.data(), file.data(), file.size());
  // An empty file leaves the buffer empty, and nothing is deciphered.
  if (!out->buffer.empty()) {
    DesCipher().Run(DesCipher::kDecipher, out->buffer.data(), static_cast<std::uint32_t>(out->buffer.size()),
                    out->buffer.data(), key.data());
  }
  return true;
}

// Like ReadPackage, but the content checks must also pass. Only the first problem is named, with a
// count of the rest: three problems read "first (and 2 more)".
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

// The updater's look-up: the first six characters against its table, up to
// the terminator row.
bool KnownController(std::string_view name) {
  // A name shorter than six characters is compared up to its terminator, so it matches only a row
  // whose name is exactly that name.
  const std::string six(name.substr(0, 6));
  for (const ControllerRow& row : ControllerTable) {
    if (row.type == 0) break;
    if (std::strncmp(six.c_str(), row.name, 6) == 0) return true;
  }
  return false;
}

// The names of the rows before the terminator row, joined with ", ", for the refusal message in
// Build.
std::string KnownControllerNames() {
  std::string names;
  for (const ControllerRow& row : ControllerTable) {
    if (row.type == 0) break;
    names += (names.empty() ? "" : ", ") + std::string(row.name);
  }
  return names;
}

// The manifest is parsed first, then every entry's controller name is checked unless
// --any-controller was given, then the package is built with the chosen key and written
// atomically. Nothing is written if any step fails.
int Build(const Options& o) {
  if (o.positional.size() != 1) return UsageError("build needs one manifest");
  if (o.output.empty()) return UsageError("build needs -o OUT.pkg");
  PackageDefinition definition;
  std::string error;
  if (!LoadManifest(o.positional[0], &definition, &error)) return Error(error);
  // A package for a controller the updater does not know is refused by it:
  // built only on purpose.
  for (std::size_t i = 0; i < definition.entries.size() && !o.anyController; ++i) {
    if (!KnownController(definition.entries[i].ctrlName)) {
      return Error(o.positional[0] + ": entry " + std::to_string(i) + ": controller name " +
                   Quoted(definition.entries[i].ctrlName) + " is not one the updater knows (" +
                   KnownControllerNames() + "; --any-controller builds it anyway)");
    }
  }
  BuiltPackage built;
  if (!BuildPackage(definition, &built, &error, o.key.data())) return Error(o.positional[0] + ": " + error);
  if (!WriteFileAtomically(o.output, built.enciphered.data(), built.enciphered.size(), &error))
    return Error(error);
  // Through Note, so with -o - the summary goes to standard error and the package bytes stay alone
  // on standard output.
  Note(o.output, "zentrapkg: wrote " + (o.output == "-" ? std::string("standard output") : o.output) + " (" +
                     std::to_string(built.enciphered.size()) + " bytes, " +
                     std::to_string(definition.entries.size()) + " entries)");
  return 0;
}

// Entry `index` starts at kHeaderSize + index × kPackageEntrySize in the deciphered buffer. At
// most versionNameCapacity names are printed, even when the stored count is larger.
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
    // The sum is taken in 64 bits so it cannot wrap: in 32 bits, offset 0xFFFFFF00 with length
    // 0x200 would become 0x100 and seem to fit. A CRC is printed only for sections inside the
    // buffer.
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

// Lists only a package that passed ReadValidPackage, printing the header fields and then each of
// entryCount entries.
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

// Exit 1 for an invalid package, as for an error; exit 0 only when CheckPackageContent and the
// checks below all pass.
int Verify(const Options& o) {
  if (o.positional.size() != 1) return UsageError("verify needs one package");
  LoadedPackage p;
  std::string error;
  // Judged by its header block when that does not decipher: one line, and
  // nothing more is read.
  std::string header;
  // A header that does not decipher is judged at once, as an invalid package. An open failure
  // falls through to ReadPackage, which reports it as an error.
  if (!HeaderDeciphers(o.positional[0], o.key, &header) && header.rfind("cannot open", 0) != 0) {
    LogPrintf("verify: %s is NOT a valid package: %s\n", o.positional[0].c_str(), header.c_str());
    return 1;
  }
  if (!ReadPackage(o.positional[0], o.key, &p, &error)) return Error(error);
  std::vector<std::string> problems;
  const std::uint32_t length = static_cast<std::uint32_t>(p.buffer.size());
  // `problems` collects CheckPackageContent's findings first, and the checks below add to the same
  // list.
  const bool loads = CheckPackageContent(p.buffer.data(), length, p.fileSize, &problems);
  std::vector<std::string> notes;
  // These checks need a header with its magic. Only entries that lie wholly inside the deciphered
  // buffer are examined: count is the smaller of entryCount and the number of whole entries after
  // the header.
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
    // Notes are printed but do not change the verdict.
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
      // A text that fills its whole field has no terminating NUL.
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
  // Invalid if the content checks failed or any problem was found.
  if (!loads || !problems.empty()) {
    LogPrintf("verify: %s is NOT a valid package (%zu problem%s)\n", o.positional[0].c_str(), problems.size(),
              problems.size() == 1 ? "" : "s");
    return 1;
  }
  LogPrintf("verify: %s is a valid package (%" PRIu32 " entries)\n", o.positional[0].c_str(),
            PackageHeader(p.buffer.data()).entryCount());
  return 0;
}

// cJSON_Delete's calling convention differs between builds (__stdcall in
// the 32-bit Windows one): called from a deleter object, not by pointer.
struct CJsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};

// The same rule the manifest reader applies to flashIdText, so that DescribeEntry copies only a
// value that build would accept.
bool IsUpperHex12(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Every field of entry `index` as the manifest gives it; the bytes the fields
// do not reproduce are added as patches later.
EntryDefinition DescribeEntry(const LoadedPackage& p, std::uint32_t index) {
  const PackageEntry e(p.buffer.data() + pkgfmt::kHeaderSize + index * kPackageEntrySize);
  EntryDefinition d;
  d.ctrlName = std::string(e.ctrlName());
  // A list that fills its field has no terminator the builder could write.
  if (e.flashNames().size() < pkgfmt::kFlashNamesWidth) d.flashNames = std::string(e.flashNames());
  if (e.flashNames2().size() < pkgfmt::kFlashNames2Width) d.flashNames2 = std::string(e.flashNames2());
  d.targetVersion = std::string(e.targetVersion());
  d.newFwRever = std::string(e.newFwRever());
  if (IsUpperHex12(e.flashIdText())) d.flashIdText = std::string(e.flashIdText());
  d.wideVersionNames = e.wideVersionNames() != 0;
  const std::size_t names = std::min<std::size_t>(e.versionNameCount(), e.versionNameCapacity());
  for (std::size_t i = 0; i < names; ++i) d.versionNames.emplace_back(e.versionName(i));
  // Set only when the stored count exceeds the slots, so that the manifest reproduces a count
  // larger than its list.
  if (e.versionNameCount() != names) d.versionNameCount = e.versionNameCount();
  d.chipCount = e.chipCount();
  d.haveSpi = e.haveSpi();
  d.standardPath = e.standardPath();
  d.hasPhy = e.hasPhy();
  d.twoStage = e.twoStage();
  d.secondStageDelay = e.secondStageDelay();
  d.activateAfterUpdate = e.activateAfterUpdate();
  for (std::uint32_t s = 0; s < pkgfmt::kCodeSectionCount; ++s) {
    const CodeSection c = e.section(s);
    // A section's bytes are copied only when it lies inside the buffer. Its present byte is always
    // kept, so an empty section with present set still appears in the manifest.
    if (c.length != 0 && static_cast<std::uint64_t>(c.offset) + c.length <= p.buffer.size())
      d.sections[s].data.assign(p.buffer.begin() + c.offset, p.buffer.begin() + c.offset + c.length);
    d.sections[s].present = c.present;
  }
  return d;
}

// Patches for every run of entry bytes that `built` has otherwise than the
// package.
void AddEntryPatches(const LoadedPackage& p, const BuiltPackage& built, PackageDefinition* d) {
  for (std::size_t i = 0; i < d->entries.size(); ++i) {
    const std::size_t base = pkgfmt::kHeaderSize + i * kPackageEntrySize;
    if (base + kPackageEntrySize > built.plain.size()) return;
    for (std::size_t at = 0; at < kPackageEntrySize;) {
      if (built.plain[base + at] == p.buffer[base + at]) {
        ++at;
        continue;
      }
      EntryPatch patch;
      patch.offset = static_cast<std::uint32_t>(at);
      while (at < kPackageEntrySize && built.plain[base + at] != p.buffer[base + at])
        patch.bytes.push_back(p.buffer[base + at++]);
      d->entries[i].patches.push_back(std::move(patch));
    }
  }
}

// Compares the package's own bytes, fileSize of them; the 512-byte padding of `p.buffer` is not
// part of the comparison.
bool SameContent(const LoadedPackage& p, const BuiltPackage& built) {
  return built.plain.size() == p.fileSize &&
         std::equal(built.plain.begin(), built.plain.end(), p.buffer.begin());
}

// A definition from which the builder makes this very package, or false.
bool DescribePackage(const LoadedPackage& p, PackageDefinition* out) {
  const PackageHeader h(p.buffer.data());
  PackageDefinition d;
  d.xorCheck = h.xorCheck();
  d.headerValue = h.headerValue();
  for (std::uint32_t i = 0; i < h.entryCount(); ++i) d.entries.push_back(DescribeEntry(p, i));
  // The alignment the producer used is not stored: the one that lays the
  // sections out where they are.
  for (const std::uint32_t alignment :
       {16u, 1u, 2u, 4u, 8u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) {
    PackageDefinition candidate = d;
    candidate.sectionAlignment = alignment;
    BuiltPackage built;
    if (!BuildPackage(candidate, &built, nullptr)) continue;
    AddEntryPatches(p, built, &candidate);
    if (!BuildPackage(candidate, &built, nullptr) || !SameContent(p, built)) continue;
    *out = std::move(candidate);
    return true;
  }
  return false;
}

// Two upper-case digits per byte, the form the manifest reader's patch parser accepts.
std::string HexOf(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

// The manifest text for `d`, its sections named by `fileOf(entry, section)`.
std::string ManifestText(const PackageDefinition& d, const std::vector<std::array<std::string, 3>>& files) {
  std::unique_ptr<cJSON, CJsonDelete> root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "xorCheck", d.xorCheck);
  cJSON_AddNumberToObject(root.get(), "headerValue", d.headerValue);
  cJSON_AddNumberToObject(root.get(), "sectionAlignment", d.sectionAlignment);
  cJSON* entries = cJSON_AddArrayToObject(root.get(), "entries");
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const EntryDefinition& e = d.entries[i];
    cJSON* item = cJSON_CreateObject();
    cJSON_AddItemToArray(entries, item);
    cJSON_AddStringToObject(item, "ctrlName", e.ctrlName.c_str());
    cJSON_AddStringToObject(item, "flashNames", e.flashNames.c_str());
    cJSON_AddStringToObject(item, "flashNames2", e.flashNames2.c_str());
    cJSON_AddStringToObject(item, "targetVersion", e.targetVersion.c_str());
    cJSON_AddStringToObject(item, "newFwRever", e.newFwRever.c_str());
    if (!e.flashIdText.empty()) cJSON_AddStringToObject(item, "flashIdText", e.flashIdText.c_str());
    cJSON* names = cJSON_AddArrayToObject(item, "versionNames");
    for (const std::string& name : e.versionNames)
      cJSON_AddItemToArray(names, cJSON_CreateString(name.c_str()));
    cJSON_AddNumberToObject(item, "wideVersionNames", e.wideVersionNames ? 1 : 0);
    if (e.versionNameCount) cJSON_AddNumberToObject(item, "versionNameCount", *e.versionNameCount);
    cJSON_AddNumberToObject(item, "chipCount", e.chipCount);
    cJSON_AddNumberToObject(item, "haveSpi", e.haveSpi);
    cJSON_AddNumberToObject(item, "standardPath", e.standardPath);
    cJSON_AddNumberToObject(item, "hasPhy", e.hasPhy);
    cJSON_AddNumberToObject(item, "twoStage", e.twoStage);
    cJSON_AddNumberToObject(item, "secondStageDelay", e.secondStageDelay);
    cJSON_AddNumberToObject(item, "activateAfterUpdate", e.activateAfterUpdate);
    cJSON* sections = cJSON_AddArrayToObject(item, "sections");
    for (std::size_t s = 0; s < 3; ++s) {
      const SectionDefinition& section = e.sections[s];
      if (files[i][s].empty()) {
        cJSON_AddItemToArray(sections, cJSON_CreateNull());
        continue;
      }
      cJSON* one = cJSON_CreateObject();
      cJSON_AddStringToObject(one, "file", files[i][s].c_str());
      cJSON_AddNumberToObject(one, "present", section.present.value_or(0));
      cJSON_AddItemToArray(sections, one);
    }
    if (!e.patches.empty()) {
      cJSON* patches = cJSON_AddArrayToObject(item, "patches");
      for (const EntryPatch& patch : e.patches) {
        cJSON* one = cJSON_CreateObject();
        cJSON_AddNumberToObject(one, "offset", patch.offset);
        cJSON_AddStringToObject(one, "hex", HexOf(patch.bytes).c_str());
        cJSON_AddItemToArray(patches, one);
      }
    }
  }
  // cJSON_Print returns a heap string owned by the caller, released with cJSON_free; if printing
  // fails, the text is empty.
  char* printed = cJSON_Print(root.get());
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  return text + "\n";
}

// Every section and the manifest into the folder `o.output`.
int ExtractAll(const Options& o, const LoadedPackage& p) {
  PackageDefinition d;
  if (!DescribePackage(p, &d)) {
    return Error(o.positional[0] + " cannot be described by a manifest that builds it byte for byte " +
                 "(sections shared or out of order); extract single sections with --entry");
  }
  const fs::path dir(o.output);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec))
    return Error("cannot create the folder " + o.output + ": " + ec.message());
  std::vector<std::array<std::string, 3>> files(d.entries.size());
  std::string error;
  std::size_t written = 0;
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    for (std::size_t s = 0; s < 3; ++s) {
      const SectionDefinition& section = d.entries[i].sections[s];
      // A section with no data and no present value is written as null in the manifest and gets no
      // file.
      if (section.data.empty() && section.present.value_or(0) == 0) continue;  // null in the manifest
      // Files are named entryN-sectionS.bin. An existing file of that name in the folder is
      // replaced.
      files[i][s] = "entry" + std::to_string(i) + "-section" + std::to_string(s) + ".bin";
      if (!WriteFileAtomically((dir / files[i][s]).string(), section.data.data(), section.data.size(),
                               &error))
        return Error(error);
      ++written;
    }
  }
  // The manifest is written last, after every section file it names.
  const std::string manifest = ManifestText(d, files);
  const std::string manifestPath = (dir / "manifest.json").string();
  if (!WriteFileAtomically(manifestPath, reinterpret_cast<const std::uint8_t*>(manifest.data()),
                           manifest.size(), &error))
    return Error(error);
  LogPrintf("zentrapkg: wrote %s and %zu section file%s\n", manifestPath.c_str(), written,
            written == 1 ? "" : "s");
  return 0;
}

// Checks the command line first, then reads and validates the package. With --entry it writes one
// section; without it, the whole package goes to a folder.
int Extract(const Options& o) {
  if (o.positional.size() != 1) return UsageError("extract needs one package");
  if (o.output.empty()) return UsageError("extract needs -o FILE (with --entry) or -o DIR");
  if (o.entry < 0 && o.sectionGiven) return UsageError("extract --section needs --entry N");
  LoadedPackage p;
  std::string error;
  if (!ReadValidPackage(o.positional[0], o.key, &p, &error)) return Error(error);
  if (o.entry < 0) {
    if (o.output == "-") return UsageError("extract of a whole package needs -o DIR");
    return ExtractAll(o, p);
  }
  const PackageHeader h(p.buffer.data());
  // Entry numbers run from 0 to entryCount - 1; the section number, at most 2, was already checked
  // by ParseIndex.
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
  Note(o.output, "zentrapkg: wrote " + (o.output == "-" ? std::string("standard output") : o.output) + " (" +
                     std::to_string(c.length) + " bytes)");
  return 0;
}

}  // namespace

// Exactly 16 hex digits in either case, each pair high nibble first: "0123456789abcdef" gives 01
// 23 45 67 89 AB CD EF. *key is unchanged on failure.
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

bool ParseManifest(const std::string& json, const std::string& baseDir, PackageDefinition* out,
                   std::string* error) {
  // cJSON_ParseWithLength stops at the string's length, so the manifest needs no terminator.
  std::unique_ptr<cJSON, CJsonDelete> root(cJSON_ParseWithLength(json.data(), json.size()));
  if (!root) {
    const char* at = cJSON_GetErrorPtr();
    // The line is 1 plus the number of newlines before cJSON's error position, which is used only
    // if it lies within the text.
    std::size_t line = 1;
    if (at && at >= json.data() && at <= json.data() + json.size()) {
      for (const char* c = json.data(); c < at; ++c) line += *c == '\n';
    }
    return Fail(error, "manifest is not valid JSON (near line " + std::to_string(line) + ")");
  }
  std::string local;
  // The reader always gets a string to write, a local one when the caller passes none.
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
  // Section files are resolved against the manifest's directory. For a bare "m.json" the parent is
  // empty, so they resolve against the current directory. Any failure is prefixed with the
  // manifest's path.
  if (!ParseManifest(json, fs::path(path).parent_path().string(), out, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

// Exit 0 on success, 1 for a failed operation or output, 2 for a bad command line.
int ZentrapkgMain(int argc, char** argv) {
  if (argc < 2) return UsageError("no command");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    // Not through LogPrintf: it cuts a message at 511 characters.
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  const char* help = command == "build"     ? kBuildUsage
                     : command == "list"    ? kListUsage
                     : command == "verify"  ? kVerifyUsage
                     : command == "extract" ? kExtractUsage
                                            : nullptr;
  Options o;
  // Help is looked for first, so "-h" after a known command prints that command's help even when
  // other arguments are wrong.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (help && (arg == "-h" || arg == "--help")) {
      std::fputs((std::string(help) + kKeyNote).c_str(), stdout);
      return 0;
    }
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // These options take the next argument as their value, so an -o value of "-" is never read as
    // an option.
    if (arg == "-o" || arg == "--key" || arg == "--entry" || arg == "--section") {
      if (!hasValue) return UsageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "-o") {
        o.output = value;
      } else if (arg == "--key") {
        if (!ParseKeyHex(value, &o.key))
          return UsageError("bad key \"" + value + "\": expected 16 hex digits");
      } else if (arg == "--entry") {
        // Entries may be numbered up to 0xFFFFF.
        if (!ParseIndex(value, 0xFFFFF, &o.entry)) return UsageError("bad entry number \"" + value + "\"");
      } else if (!ParseIndex(value, 2, &o.section)) {
        return UsageError("bad section number \"" + value + "\" (0, 1 or 2)");
      } else {
        o.sectionGiven = true;
      }
    } else if (arg == "--any-controller" && command == "build") {
      o.anyController = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else {
      o.positional.push_back(arg);
    }
  }
  // For an unknown command the options are still parsed, so a bad option is reported before the
  // unknown command.
  int rc = 0;
  if (command == "build") {
    rc = Build(o);
  } else if (command == "list") {
    rc = List(o);
  } else if (command == "verify") {
    rc = Verify(o);
  } else if (command == "extract") {
    rc = Extract(o);
  } else {
    return UsageError("unknown command \"" + command + "\"");
  }
  // A listing or verdict that did not reach its reader (a full disk, a
  // closed pipe) is no success.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && rc == 0)
    return Error(std::string("cannot write to standard output: ") +
                 (errno ? std::strerror(errno) : "write failed"));
  return rc;
}

}  // namespace pkgtool
