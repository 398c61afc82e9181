// Compares two wire traces of the same simulated update, written by programs
// of different pointer widths or systems (Linux, 32-bit and 64-bit Windows):
// the same events in the same order, the same payloads, and request blocks
// that differ only where the pointer width moves or sizes a field.
//
//   trace_compare <trace A> <trace B>
//
// The three pointer-carrying structures are read field by field at each
// trace's own width. Their pointer-dependent fields (Length, DataBuffer,
// DataBufferOffset, SenseInfoOffset, the alignment fillers, the buffer
// sizes) must hold each width's own value; every other field must be equal.
// Between traces of the same width the request bytes must be identical but
// for the DataBuffer pointer. Every other request must be byte-identical.
// Prints one line per IOCTL code; exit code 1 on any difference.
#include <cJSON.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Event {
  std::string ev, code, path, in, out, data;
  bool ok = false;
  double err = 0, ms = 0;
};

struct Trace {
  int pointerBits = 0;
  std::vector<Event> events;
};

std::string Text(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}
double Number(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

bool Load(const char* path, Trace* trace) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> json(cJSON_Parse(line.c_str()), cJSON_Delete);
    if (!json) return false;
    Event e;
    e.ev = Text(json.get(), "ev");
    if (e.ev == "start") {
      trace->pointerBits = static_cast<int>(Number(json.get(), "ptr_bits"));
      continue;
    }
    e.code = Text(json.get(), "code");
    e.path = Text(json.get(), "path");
    e.in = Text(json.get(), "in");
    e.out = Text(json.get(), "out");
    e.data = Text(json.get(), "data");
    e.ok = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json.get(), "ok"));
    e.err = Number(json.get(), "err");
    e.ms = Number(json.get(), "ms");
    trace->events.push_back(e);
  }
  return trace->pointerBits == 32 || trace->pointerBits == 64;
}

Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// One field of a structure at one width.
struct Field {
  const char* name;
  std::size_t offset32, offset64, size32, size64;
  bool pointerDependent;
};

// SCSI_PASS_THROUGH_DIRECT followed by a filler and the 32-byte sense area.
const std::vector<Field> kSptd = {
    {"Length", 0, 0, 2, 2, true},
    {"ScsiStatus", 2, 2, 1, 1, false},
    {"PathId", 3, 3, 1, 1, false},
    {"TargetId", 4, 4, 1, 1, false},
    {"Lun", 5, 5, 1, 1, false},
    {"CdbLength", 6, 6, 1, 1, false},
    {"SenseInfoLength", 7, 7, 1, 1, false},
    {"DataIn", 8, 8, 1, 1, false},
    {"Reserved", 9, 9, 3, 3, false},
    {"DataTransferLength", 12, 12, 4, 4, false},
    {"TimeOutValue", 16, 16, 4, 4, false},
    {"alignment", 20, 20, 0, 4, true},
    {"DataBuffer", 20, 24, 4, 8, true},
    {"SenseInfoOffset", 24, 32, 4, 4, true},
    {"Cdb", 28, 36, 16, 16, false},
    {"alignment", 44, 52, 0, 4, true},
    {"filler", 44, 56, 4, 4, false},
    {"sense", 48, 60, 32, 32, false},
};
// ATA_PASS_THROUGH_DIRECT and ATA_PASS_THROUGH_EX (data behind the latter).
const std::vector<Field> kAta = {
    {"Length", 0, 0, 2, 2, true},
    {"AtaFlags", 2, 2, 2, 2, false},
    {"PathId", 4, 4, 1, 1, false},
    {"TargetId", 5, 5, 1, 1, false},
    {"Lun", 6, 6, 1, 1, false},
    {"ReservedAsUchar", 7, 7, 1, 1, false},
    {"DataTransferLength", 8, 8, 4, 4, false},
    {"TimeOutValue", 12, 12, 4, 4, false},
    {"ReservedAsUlong", 16, 16, 4, 4, false},
    {"alignment", 20, 20, 0, 4, true},
    {"DataBuffer", 20, 24, 4, 8, true},
    {"PreviousTaskFile", 24, 32, 8, 8, false},
    {"CurrentTaskFile", 32, 40, 8, 8, false},
};
// The buffered form names the data's offset where the direct one has a
// pointer.
const std::vector<Field> kAtaEx = [] {
  std::vector<Field> fields = kAta;
  for (Field& f : fields)
    if (std::string(f.name) == "DataBuffer") f.name = "DataBufferOffset";
  return fields;
}();

struct Layout {
  const std::vector<Field>* fields;
  std::size_t size32, size64;  // bytes of the structure (with sense area)
  bool dataBehind;             // the buffered form: data after the structure
};

const std::map<std::string, Layout> kLayouts = {
    {"0x0004D014", {&kSptd, 80, 96, false}},
    {"0x0004D030", {&kAta, 40, 48, false}},
    {"0x0004D02C", {&kAtaEx, 40, 48, true}},
};

Bytes Slice(const Bytes& b, std::size_t offset, std::size_t size) {
  if (offset >= b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(offset),
               b.begin() + static_cast<long>(std::min(b.size(), offset + size)));
}

// The fields in which two blocks of a pointer-carrying request differ.
// `request`: the input block, which must have the width's full size (the
// output is recorded as far as the request returned it).
std::set<std::string> Differences(const Layout& layout, const Bytes& a, int bitsA, const Bytes& b, int bitsB,
                                  bool request) {
  std::set<std::string> differ;
  for (const Field& f : *layout.fields) {
    const Bytes fa = Slice(a, bitsA == 32 ? f.offset32 : f.offset64, bitsA == 32 ? f.size32 : f.size64);
    const Bytes fb = Slice(b, bitsB == 32 ? f.offset32 : f.offset64, bitsB == 32 ? f.size32 : f.size64);
    if (fa != fb) differ.insert(f.name);
  }
  const std::size_t sizeA = bitsA == 32 ? layout.size32 : layout.size64;
  const std::size_t sizeB = bitsB == 32 ? layout.size32 : layout.size64;
  if (layout.dataBehind) {
    if (Slice(a, sizeA, a.size()) != Slice(b, sizeB, b.size())) differ.insert("data");
  } else if (request && (a.size() != sizeA || b.size() != sizeB)) {
    differ.insert("unexpected buffer size");
  }
  if (request && a.size() - sizeA != b.size() - sizeB) differ.insert("data length");
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <trace A> <trace B>\n", argv[0]);
    return 2;
  }
  Trace a, b;
  if (!Load(argv[1], &a) || !Load(argv[2], &b)) {
    std::fprintf(stderr, "trace_compare: cannot read the traces\n");
    return 2;
  }
  int problems = 0;
  auto problem = [&](std::size_t i, const std::string& what) {
    if (++problems <= 10) std::printf("trace_compare: event %zu: %s\n", i + 1, what.c_str());
  };
  if (a.events.size() != b.events.size())
    problem(std::min(a.events.size(), b.events.size()), "the traces differ in length (" +
                                                            std::to_string(a.events.size()) + " and " +
                                                            std::to_string(b.events.size()) + " events)");
  std::map<std::string, int> counts;
  std::map<std::string, std::set<std::string>> differing;
  const bool sameWidth = a.pointerBits == b.pointerBits;
  for (std::size_t i = 0; i < std::min(a.events.size(), b.events.size()); ++i) {
    const Event& x = a.events[i];
    const Event& y = b.events[i];
    if (x.ev != y.ev || x.code != y.code || x.path != y.path || x.ok != y.ok || x.err != y.err ||
        x.ms != y.ms) {
      problem(i, "different events (" + x.ev + " " + x.code + x.path + " / " + y.ev + " " + y.code + y.path +
                     ")");
      continue;
    }
    if (x.ev != "ioctl") continue;
    ++counts[x.code];
    if (x.data != y.data) problem(i, x.code + ": different data");
    const auto layout = kLayouts.find(x.code);
    if (layout == kLayouts.end()) {
      if (x.in != y.in || x.out != y.out) problem(i, x.code + ": different request bytes");
      continue;
    }
    for (const bool request : {true, false}) {
      const std::string& hexA = request ? x.in : x.out;
      const std::string& hexB = request ? y.in : y.out;
      std::set<std::string> d =
          Differences(layout->second, FromHex(hexA), a.pointerBits, FromHex(hexB), b.pointerBits, request);
      for (const std::string& name : d) {
        differing[x.code].insert(name);
        const bool allowed =
            name == "DataBuffer" || (!sameWidth && (name == "Length" || name == "SenseInfoOffset" ||
                                                    name == "DataBufferOffset" || name == "alignment"));
        if (!allowed) problem(i, x.code + ": field " + name + " differs");
      }
    }
  }
  for (const auto& [code, count] : counts) {
    std::string fields;
    for (const std::string& name : differing[code]) fields += (fields.empty() ? "" : ", ") + name;
    std::printf("trace_compare: %s: %d requests%s%s\n", code.c_str(), count,
                kLayouts.count(code) ? ", differing only in: " : ", byte-identical",
                kLayouts.count(code) ? (fields.empty() ? "nothing" : fields.c_str()) : "");
  }
  std::printf("trace_compare: %d-bit and %d-bit traces, %zu events: %s\n", a.pointerBits, b.pointerBits,
              a.events.size(), problems ? "DIFFERENT" : "equivalent");
  return problems ? 1 : 0;
}
