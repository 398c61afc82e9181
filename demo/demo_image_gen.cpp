// Makes the demo firmware images named in a package manifest: for every
// entry with a "_demoImage" block it writes a file of the given size with
// deterministic content and the 128-byte image information block the TK1202
// family's update procedure looks for ("ZIZED" marker at infoOffset).
//
// Usage: demo_image_gen MANIFEST.json OUTPUT_DIR
#include <cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "demo_image_gen: error: %s\n", text.c_str());
  return 1;
}

std::string Fixed(std::string text, std::size_t width, char fill) {
  text.resize(width, fill);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: demo_image_gen MANIFEST.json OUTPUT_DIR");
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) return Fail(std::string("cannot open ") + argv[1]);
  std::string json;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) json.append(chunk, got);
  std::fclose(in);
  cJSON* root = cJSON_Parse(json.c_str());
  if (!root) return Fail(std::string(argv[1]) + " is not valid JSON");

  int result = 0;
  const cJSON* entries = cJSON_GetObjectItemCaseSensitive(root, "entries");
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    const cJSON* image = cJSON_GetObjectItemCaseSensitive(entry, "_demoImage");
    if (!image) continue;
    const cJSON* file = cJSON_GetObjectItemCaseSensitive(image, "file");
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(image, "size");
    const cJSON* infoOffset = cJSON_GetObjectItemCaseSensitive(image, "infoOffset");
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(image, "newVersion");
    const cJSON* flash = cJSON_GetObjectItemCaseSensitive(image, "flashName");
    const cJSON* ctrl = cJSON_GetObjectItemCaseSensitive(entry, "ctrlName");
    if (!cJSON_IsString(file) || !cJSON_IsNumber(size) || !cJSON_IsNumber(infoOffset) ||
        !cJSON_IsString(version) || !cJSON_IsString(flash) || !cJSON_IsString(ctrl)) {
      result =
          Fail("_demoImage needs file, size, infoOffset, newVersion, flashName and the entry a ctrlName");
      break;
    }
    const std::size_t length = static_cast<std::size_t>(size->valuedouble);
    const std::size_t info = static_cast<std::size_t>(infoOffset->valuedouble);
    if (length < info + 128 || length > (64u << 20)) {
      result = Fail("_demoImage size must hold the information block and stay below 64 MiB");
      break;
    }

    // Deterministic filler (xorshift32 from a fixed start value) so that the
    // image looks like code and every build makes the same bytes.
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t x = 0x2545F491u;
    for (std::size_t i = 0; i < length; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    // A readable image header at the start.
    const std::string header = "ZFWIMAGE " + std::string(ctrl->valuestring) + " " + version->valuestring +
                               " demo firmware image, not for real drives";
    std::memset(bytes.data(), 0, 128);
    std::memcpy(bytes.data(), header.data(), std::min<std::size_t>(header.size(), 127));

    // The information block, laid out like the drive's information text:
    // "ZIZED" at 0, the 4-character version at 16..19, the flash name as the
    // last 8 characters, NUL-terminated, the rest of the 128 bytes zero.
    const std::string text = "ZIZED-" + Fixed(ctrl->valuestring, 6, '-') + "-FW-" +
                             Fixed(version->valuestring, 4, ' ') + "-DEMO-" +
                             Fixed(flash->valuestring, 8, ' ');
    std::memset(bytes.data() + info, 0, 128);
    std::memcpy(bytes.data() + info, text.data(), text.size());

    const std::string path = std::string(argv[2]) + "/" + file->valuestring;
    const std::string temp = path + ".tmp";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) {
      result = Fail("cannot create " + temp);
      break;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
      std::remove(temp.c_str());
      result = Fail("cannot write " + path);
      break;
    }
  }
  cJSON_Delete(root);
  return result;
}
