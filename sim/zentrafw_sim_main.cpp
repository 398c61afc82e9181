// zentrafw-sim: runs the unchanged zentrafw program against simulated
// drives, for the demo and for field support (the wire trace shows every
// byte the program exchanged with the drives).
//
//   zentrafw-sim [options] -- [zentrafw arguments]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/build_info.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "sim/families/family_1079.h"
#include "sim/families/family_1102f.h"
#include "sim/families/family_1120.h"
#include "sim/families/family_1202.h"
#include "sim/families/family_5220.h"
#include "sim/families/family_9343.h"
#include "sim/sha256.h"
#include "sim/sim.h"

#if defined(ZF_SIM_HAVE_APP)
#include "app/embedded_package_info.h"
#include "app/zentrafw_main.h"
#endif
#if defined(ZF_SIM_HAVE_SERVE)
#include "sim/serve.h"
#endif

namespace {

// Writes the whole option reference in one call; only --help uses it, which then appends the
// family table from Families and exits with 0.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: zentrafw-sim [options] [--] [zentrafw arguments]\n"
      "Runs zentrafw against simulated drives.\n"
      "\n"
      "options:\n"
      "  --drive KEY=VALUE,...  add a drive (repeatable), for example\n"
      "                         model=QRN4T256B,family=TK1202,bus=nvme,transports=storage+irst,number=1\n"
      "                         keys: model serial fw family bus(nvme|ata) transports(sat+ata+storage+\n"
      "                         miniport+bridge+irst) number volume port path target lun image(file)\n"
      "                         revafter oacs frmw slots slot1ro awr upgrade dlmc segmented word235 maxxfer\n"
      "                         vendor state: chips(flash ID table's chip total) flashid(hex: the table)\n"
      "                         fwinfo(OFFSET:HEX into the firmware-information block, repeatable)\n"
      "                         enciphered(0|1: its regions go out enciphered) updstatus(update status)\n"
      "                         version(running version: DL1079 V1.27.00, DM1120 V2.1.0.0, TK1202 ZS01)\n"
      "                         authrefuse(a correct authorization is refused)\n"
      "  --fail KEY=VALUE,...   inject a fault (repeatable), for example nvme=0x11,nth=2,nvme_status=0x107\n"
      "                         match: transport ioctl kind drive ata nvme sub features cdw10 cdw14 path\n"
      "                         when: nth every times after; effect: win ata_error ata_status\n"
      "                         nvme_status sense(k/asc/ascq) srb delay(ms). With no match key, nth=k\n"
      "                         is the k-th ioctl of the trace. \"after\": the drive carries the\n"
      "                         command out, then the host sees the effect (nvme=0x11,nth=2,after,win=1117)\n"
      "  --package FILE         use FILE as the embedded package: any package can be rehearsed\n"
      "  --no-package           run as a build without an embedded package: the program takes the one\n"
      "                         .pkg next to itself (see --program-dir)\n"
      "  --program-dir DIR      the program behaves as if it lay in DIR (where it looks for a .pkg)\n"
      "  --trace FILE           write the wire trace (JSON Lines) to FILE\n"
      "  --realtime             real sleeps instead of the virtual clock\n"
      "  --list                 list the simulated drives and exit\n"
      "  --summary              print each drive's final state to standard error: its line as in\n"
      "                         --list, then \"PHYSICALDRIVEn running|staged N bytes sha256 HEX\" for\n"
      "                         the image it runs and the committed one waiting for a reset (0 bytes:\n"
      "                         none), \"PHYSICALDRIVEn downloaded N bytes sha256 HEX\" for a download\n"
      "                         that was never committed (a reset discards it), and each --fail that\n"
      "                         never fired\n"
      "  --strict-faults        a --fail that never fired fails the run (exit code 3)\n"
      "  --serve                serve the drives to this machine's kernel instead of running zentrafw:\n"
      "                         NVMe drives (storage transport) as NVMe/TCP controllers, ATA and\n"
      "                         USB-bridge drives as SCSI target units; prints one line per drive, then\n"
      "                         \"ready\", and runs until SIGTERM / SIGINT. Fault delays are real time;\n"
      "                         the fault effect \"drop\" closes the connection / never answers\n"
      "  --listen ADDR:PORT     NVMe/TCP address (default 127.0.0.1:4420)\n"
      "  --attach               connect this machine's nvme-tcp host to the served NVMe drives (root;\n"
      "                         /dev/nvme-fabrics) and disconnect at exit\n"
      "  --help                 this text\n"
      "\n"
      "Without --drive: PHYSICALDRIVE0 \"SIMSYS SSD 512GB\" (ATA, sat+ata) and PHYSICALDRIVE1\n"
      "\"QRN4T256B\" (NVMe, storage transport, family TK1202 of the embedded demo package).\n"
      "Arguments after \"--\" (or from the first argument that is not an option) go to zentrafw.\n",
      out);
}

// Printable text of a vendor field (other bytes as '.').
std::string Printable(const std::uint8_t* bytes, std::size_t n) {
  // Every byte outside printable ASCII 0x20..0x7E becomes '.', so the result always has exactly n
  // characters; for example, four letters followed by two zero bytes print as the letters and
  // "..".
  std::string text;
  for (std::size_t i = 0; i < n; ++i)
    text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  return text;
}

// What a drive of each family reports unless --drive says otherwise: a
// package producer matches a manifest's flash names and version names
// against it.
void Families(std::FILE* out) {
  std::fputs("\nfamilies (family=NAME, exactly as written; what a drive of the family reports):\n", out);
  // Each registered family gets its own simulator with default options and one drive whose config
  // sets only the family. The printed names and revision are therefore what that family reports
  // when --drive adds nothing else.
  for (const std::string& name : sim::RegisteredFamilies()) {
    sim::DriveConfig config;
    config.family = name;
    sim::Simulator simulator(sim::SimulatorOptions{});
    sim::Drive& drive = simulator.AddDrive(config);
    sim::Personality* p = drive.GetPersonality();
    std::string flash = "-", version = "-";
    // The dynamic_cast chain chooses how to read the personality's identity. The first two types
    // give a flash name, the next three give a firmware name, and the sector-family type gives its
    // information field in place of a version string. A personality matching none of them keeps
    // "-" for both.
    if (auto* f = dynamic_cast<sim::Tk1202Personality*>(p)) {
      flash = f->Identity().flashName, version = f->Identity().version;
    } else if (auto* f = dynamic_cast<sim::Da5220Personality*>(p)) {
      flash = f->Identity().flashName, version = f->Identity().version;
    } else if (auto* f = dynamic_cast<sim::Dm1120Personality*>(p)) {
      flash = f->Identity().firmwareName, version = f->Identity().version;
    } else if (auto* f = dynamic_cast<sim::Dl1079Personality*>(p)) {
      flash = f->Identity().firmwareName, version = f->Identity().version;
    } else if (auto* f = dynamic_cast<sim::Zo1102fPersonality*>(p)) {
      flash = f->Identity().firmwareName, version = f->Identity().version;
    } else if (auto* f = dynamic_cast<sim::SectorFamilyPersonality*>(p)) {
      const auto field = f->InfoField();
      flash = f->FlashName(),
      version = "in the information field \"" + Printable(field.data(), field.size()) + "\"";
    }
    // The version is wrapped in quotes only when it does not start with 'i'; this is how the "in
    // the information field ..." text from the sector branch prints without quotes, while "-" and
    // real versions get them.
    std::fprintf(out,
                 "  %-9s model \"%s\"  flash/firmware name \"%s\"  running version %s%s%s  revision \"%s\"\n",
                 name.c_str(), config.model.c_str(), flash.c_str(), version[0] == 'i' ? "" : "\"",
                 version.c_str(), version[0] == 'i' ? "" : "\"", drive.FirmwareRevision().c_str());
  }
  std::fputs("  A family name is looked up whole, then by its first six characters (DM2263 is DM2263XT).\n",
             out);
}

// Joins the effective transports with '+' in the order EffectiveTransports returns them, so
// storage and irst give "storage+irst"; a drive with none gives an empty string.
std::string Transports(const sim::DriveConfig& c) {
  std::string s;
  for (sim::Transport t : c.EffectiveTransports()) {
    if (!s.empty()) s += '+';
    s += sim::TransportName(t);
  }
  return s;
}

void Describe(std::FILE* out, sim::Drive& d) {
  const sim::DriveConfig& c = d.Config();
  const sim::ScsiAddress a = c.EffectiveAddress();
  // " (none)" is appended only when a family was named but the drive got no personality.
  std::fprintf(
      out, "PHYSICALDRIVE%d  model \"%s\"  %s  revision \"%s\"  family %s%s  transports %s  scsi %u:%u:%u:%u",
      c.number, c.model.c_str(), d.IsNvme() ? "nvme" : "ata", d.FirmwareRevision().c_str(),
      c.family.empty() ? "-" : c.family.c_str(), (!c.family.empty() && !d.GetPersonality()) ? " (none)" : "",
      Transports(c).c_str(), a.port, a.pathId, a.targetId, a.lun);
  // The running image's CRC lets a run be checked from outside (two runs,
  // two builds) without reading the drive's memory.
  const std::vector<std::uint8_t>& image = d.RunningImage();
  // The CRC is computed by CalcImageCrc seeded with 0xFFFFFFFF over the whole running image; the
  // activation count follows it on the same line.
  std::fprintf(out, "  image %zu bytes crc32 %08X  activations %d\n", image.size(),
               CalcImageCrc(0xFFFFFFFF, image.data(), static_cast<std::uint32_t>(image.size())),
               d.ActivationCount());
}

// --summary: the drive's line, then the length and SHA-256 of the image it
// runs and of the committed one waiting for the next reset (0 bytes when
// there is none), and of a download never committed when there is one (a
// reset discards it, so it must not pass for a waiting image).
void Summarize(std::FILE* out, sim::Drive& d) {
  Describe(out, d);
  // The waiting image is held in a local so its size and hash come from the same vector; when
  // nothing is waiting, it prints 0 bytes and the hash of empty input.
  const std::vector<std::uint8_t> waiting = d.WaitingImage();
  std::fprintf(out, "PHYSICALDRIVE%d running %zu bytes sha256 %s\n", d.Number(), d.RunningImage().size(),
               sim::Sha256Hex(d.RunningImage()).c_str());
  std::fprintf(out, "PHYSICALDRIVE%d staged %zu bytes sha256 %s\n", d.Number(), waiting.size(),
               sim::Sha256Hex(waiting).c_str());
  // The downloaded line appears only when StagedImage holds bytes, so a summary without it means
  // no uncommitted download is pending.
  if (!d.StagedImage().empty())
    std::fprintf(out, "PHYSICALDRIVE%d downloaded %zu bytes sha256 %s\n", d.Number(), d.StagedImage().size(),
                 sim::Sha256Hex(d.StagedImage()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --version is checked before the option loop, so it answers whatever else is on the command
  // line; with the app linked, the embedded package's line is added to the version text.
  if (buildinfo::AsksForVersion(argc, argv)) {
#if defined(ZF_SIM_HAVE_APP)
    return buildinfo::PrintVersion("zentrafw-sim", {EmbeddedPackageLine()});
#else
    return buildinfo::PrintVersion("zentrafw-sim");
#endif
  }
  std::vector<sim::DriveConfig> drives;
  std::vector<sim::Fault> faults;
  std::vector<std::string> faultTexts;
  std::string traceFile;
  std::string packageFile;
  std::string programDir;
  bool noPackage = false;
  sim::SimulatorOptions options;
  bool list = false;
  bool summary = false;
  bool strictFaults = false;
  bool serve = false;
  std::string listen;
  bool attach = false;
  // Staying at argc means zentrafw gets no arguments unless a "--" or a non-option argument is
  // reached.
  int first = argc;  // first program argument
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Accepts both "--name=VALUE" and "--name VALUE", so "--trace=t.jsonl" and "--trace t.jsonl"
    // both yield t.jsonl. The second form consumes the next argv entry by advancing i, so the loop
    // does not see the value again. If the value is missing, the lambda exits the process with
    // code 2 directly.
    auto value = [&](const char* name, std::string* out) {
      const std::string prefix = std::string(name) + "=";
      // rfind with position 0 is a starts-with test.
      if (arg.rfind(prefix, 0) == 0) {
        *out = arg.substr(prefix.size());
        return true;
      }
      if (arg == name) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "zentrafw-sim: %s needs a value\n", name);
          std::exit(2);
        }
        *out = argv[++i];
        return true;
      }
      return false;
    };
    std::string v;
    // Everything after "--" goes to zentrafw unparsed, even arguments that begin with "--".
    if (arg == "--") {
      first = i + 1;
      break;
    } else if (arg == "--help" || arg == "-?") {
      Usage(stdout);
      Families(stdout);
      return 0;
    } else if (value("--drive", &v)) {
      sim::DriveConfig c;
      // By default, a drive is numbered by its position among --drive options (0, 1, 2, ...). If
      // the value's number= key changes that, the loop below rejects a clash; for example,
      // number=1 on the first drive followed by a plain second drive, which also gets 1.
      c.number = static_cast<int>(drives.size());
      std::string error;
      if (!sim::ParseDriveConfig(v, &c, &error)) {
        std::fprintf(stderr, "zentrafw-sim: --drive %s: %s\n", v.c_str(), error.c_str());
        return 2;
      }
      for (const sim::DriveConfig& other : drives)
        if (other.number == c.number) {
          std::fprintf(stderr, "zentrafw-sim: two drives numbered %d\n", c.number);
          return 2;
        }
      drives.push_back(c);
    } else if (value("--fail", &v)) {
      sim::Fault f;
      std::string error;
      if (!sim::ParseFault(v, &f, &error)) {
        std::fprintf(stderr, "zentrafw-sim: --fail %s: %s\n", v.c_str(), error.c_str());
        return 2;
      }
      // faults and faultTexts are pushed together and stay index-aligned, so an unfired fault can
      // later be reported in the words the user typed.
      faults.push_back(f);
      faultTexts.push_back(v);
    } else if (value("--package", &v)) {
      packageFile = v;
    } else if (arg == "--no-package") {
      noPackage = true;
    } else if (value("--program-dir", &v)) {
      programDir = v;
    } else if (value("--trace", &v)) {
      traceFile = v;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--summary") {
      summary = true;
    } else if (arg == "--strict-faults") {
      strictFaults = true;
    } else if (arg == "--serve") {
      serve = true;
    } else if (value("--listen", &v)) {
      listen = v;
    } else if (arg == "--attach") {
      attach = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "zentrafw-sim: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    } else {
      // Options after the first program argument are passed to zentrafw, not parsed here.
      first = i;
      break;
    }
  }
  // A single --drive replaces the default drives entirely; the defaults are used only when no
  // --drive was given.
  if (drives.empty()) drives = sim::DefaultDrives();
  // The conflict checks run after the whole command line is read, so the order in which options
  // appear does not matter.
  if (noPackage && !packageFile.empty()) {
    std::fprintf(stderr, "zentrafw-sim: --package and --no-package exclude each other\n");
    return 2;
  }
  if (!serve && (!listen.empty() || attach)) {
    std::fprintf(stderr, "zentrafw-sim: --listen and --attach need --serve\n");
    return 2;
  }
  // --serve refuses program arguments (first < argc) and --realtime, because it runs no program
  // and keeps real time itself.
  if (serve && (first < argc || options.realtime)) {
    std::fprintf(stderr, "zentrafw-sim: --serve runs no program and keeps real time itself\n");
    return 2;
  }
#if defined(ZF_SIM_HAVE_SERVE)
  sim::ServeOptions serveOptions;
  serveOptions.nvmeTcp.attach = attach;
  if (!listen.empty()) {
    std::string error;
    // The listen address is parsed before any drive is created, so a bad address ends the run with
    // code 2 and nothing else happens.
    if (!sim::ParseListenAddress(listen, &serveOptions.nvmeTcp, &error)) {
      std::fprintf(stderr, "zentrafw-sim: --listen %s: %s\n", listen.c_str(), error.c_str());
      return 2;
    }
  }
#else
  if (serve) {
    std::fprintf(stderr, "zentrafw-sim: this build cannot serve drives (--serve is for Linux)\n");
    return 2;
  }
#endif

  // The simulator is built only after every option has been validated; from the command line, its
  // options carry just the realtime flag.
  sim::Simulator simulator(options);
  for (const sim::DriveConfig& c : drives) {
    sim::Drive& d = simulator.AddDrive(c);
    // A misspelt family would rehearse a drive that answers no vendor
    // command: refused, with the names that exist.
    if (!c.family.empty() && !d.GetPersonality()) {
      std::string names;
      // Builds a comma-separated list of every registered family name for the error message.
      for (const std::string& name : sim::RegisteredFamilies()) names += (names.empty() ? "" : ", ") + name;
      std::fprintf(stderr, "zentrafw-sim: no simulated controller family \"%s\" (families: %s; see --help)\n",
                   c.family.c_str(), names.c_str());
      return 2;
    }
  }
  // --list returns before faults are added, the trace is opened or the package is loaded, so those
  // options are parsed and checked but have no effect with it.
  if (list) {
    for (std::size_t i = 0; i < simulator.DriveCount(); ++i) Describe(stdout, simulator.DriveAt(i));
    return 0;
  }
  std::vector<std::pair<int, std::string>> faultIds;
  // Each pair keeps the id returned by AddFault with the original --fail text, for the never-fired
  // report at the end.
  for (std::size_t i = 0; i < faults.size(); ++i)
    faultIds.emplace_back(simulator.AddFault(faults[i]), faultTexts[i]);
  // The trace file is opened before the program runs, so its first exchanged bytes are recorded;
  // if the file cannot be opened, the run ends with code 2.
  if (!traceFile.empty() && !simulator.TraceToFile(traceFile)) {
    std::fprintf(stderr, "zentrafw-sim: cannot write the trace file %s\n", traceFile.c_str());
    return 2;
  }

  // --package stands in for the embedded package, so any package can be
  // rehearsed with this build.
  std::vector<std::uint8_t> package;
  if (!packageFile.empty()) {
    std::ifstream in(packageFile, std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream that failed, such as a file that could not be opened, clears the buffer. A
    // zero-byte file also ends up empty. Both cases end the run with code 2.
    if (!in.good() && !in.eof()) package.clear();
    if (package.empty()) {
      std::fprintf(stderr, "zentrafw-sim: cannot read the package %s\n", packageFile.c_str());
      return 2;
    }
    // The program then sees these bytes as its embedded package. With --no-package it sees a build
    // without one. With neither option, no override call is made.
    platform::SetEmbeddedResourceOverride(true, package);
  } else if (noPackage) {
    platform::SetEmbeddedResourceOverride(false, {});
  }
  // The path is DIR plus "/zentrafw-sim", so the program's own directory resolves to DIR; for
  // example, --program-dir /tmp/pk gives /tmp/pk/zentrafw-sim.
  if (!programDir.empty()) platform::SetExecutablePathOverride(programDir + "/zentrafw-sim");

  std::vector<char*> programArgs;
  // argv[0] is kept as the program name, followed by the zentrafw arguments and a terminating null
  // as a C argv expects. The count passed below leaves that null out.
  programArgs.push_back(argv[0]);
  for (int i = first; i < argc; ++i) programArgs.push_back(argv[i]);
  programArgs.push_back(nullptr);

  // rc starts at 1, so a build without the app ends with exit code 1 after its message.
  int rc = 1;
#if defined(ZF_SIM_HAVE_SERVE)
  if (serve) {
    // Serve returns only when serving ends. The summary and the closing of the trace follow it,
    // and the program-run path below is never reached.
    rc = sim::Serve(simulator, serveOptions, stdout, stderr);
    if (summary)
      for (std::size_t i = 0; i < simulator.DriveCount(); ++i) Summarize(stderr, simulator.DriveAt(i));
    simulator.StopTrace();
    return rc;
  }
#endif
  {
    // The guard exists only for this block, so its destructor runs right after the program returns
    // and before any summary is printed.
    sim::Simulator::Guard guard(simulator);
#if defined(ZF_SIM_HAVE_APP)
    rc = RunZentrafw(static_cast<int>(programArgs.size() - 1), programArgs.data());
#else
    std::fprintf(stderr,
                 "zentrafw-sim: this build has no zentrafw program (zf_app); only --list is available\n");
#endif
  }
  // Flushing stdout first lets the program's buffered output come out before the summary on stderr
  // when both streams go to the same place.
  std::fflush(stdout);
  if (summary)
    for (std::size_t i = 0; i < simulator.DriveCount(); ++i) Summarize(stderr, simulator.DriveAt(i));
  // A rehearsal whose fault never fired rehearsed nothing.
  bool unfired = false;
  for (const auto& [id, text] : faultIds) {
    // A fault counts as fired when its fired count is nonzero; only faults that never fired are
    // reported.
    if (simulator.FaultStatus(id).fired != 0) continue;
    unfired = true;
    // The never-fired message is printed only with --summary or --strict-faults; otherwise an
    // unfired fault goes unreported.
    if (summary || strictFaults) std::fprintf(stderr, "zentrafw-sim: --fail %s never fired\n", text.c_str());
  }
  // The trace is closed on every path that ran the program. Exit code 3 for an unfired fault under
  // --strict-faults replaces the program's code; otherwise rc is returned unchanged.
  simulator.StopTrace();
  if (unfired && strictFaults) return 3;
  return rc;
}
