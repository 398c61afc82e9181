// The request forms of the device layer, one by one, against real drives
// through the production Linux back end: run in the virtual machine of
// scripts/vm-test.sh, which reads one line per form from the console:
//
//   form <name>: result=<device-layer result> err=<last error> [details]
//
// The drives are the first SCSI/SATA disk and the first NVMe namespace of
// the back end's own numbering.
// Only reads, identification, and commands the emulated drives refuse are
// sent; nothing writes to a medium.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/drive_context.h"
#include "device/nvme_paths.h"
#include "device/passthrough.h"
#include "device/scsi_address.h"
#include "platform/linux_backend.h"
#include "platform/platform.h"

namespace {

// One line per form: its result, the last error, and details read after the
// form ran (a callable, so they never see the buffer before the call). The
// last error is cleared for the next form: a successful request leaves it as
// it was.
using Details = std::function<std::string()>;
void Report(const char* form, int result, const Details& details = {}) {
  const std::string text = details ? " " + details() : "";
  std::printf("form %s: result=%d err=%u%s\n", form, result, platform::LastError(), text.c_str());
  std::fflush(stdout);
  platform::SetLastError(0);
}

// The codes the VM check reads for the forms with more outcomes than two:
// buffered ATA 1 done, 0 ERR, -1 not sent; the 12-byte SAT form also -2 for
// a refusal and 0 for a time-out.
int BufferedCode(DeviceOutcome outcome) {
  return outcome == DeviceOutcome::kDone ? 1 : outcome == DeviceOutcome::kDeviceError ? 0 : -1;
}
int TaskfileCode(DeviceOutcome outcome) {
  switch (outcome) {
    case DeviceOutcome::kDone:
      return 1;
    case DeviceOutcome::kDeviceError:
      return -2;
    case DeviceOutcome::kTimedOut:
      return 0;
    default:
      return -1;
  }
}

std::string Hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

std::string Registers(const AtaTaskfile& tf) {
  return "status=" + Hex(tf.command) + " error=" + Hex(tf.features) + " count=" + Hex(tf.sectorCount);
}

// IDENTIFY words 27-46 (model), for showing which drive answered.
std::string AtaModel(const std::vector<std::uint8_t>& identify) {
  std::string model;
  for (int i = 54; i < 94; i += 2) {
    model += static_cast<char>(identify[i + 1]);
    model += static_cast<char>(identify[i]);
  }
  while (!model.empty() && model.back() == ' ') model.pop_back();
  return "model=[" + model + "]";
}

DriveContext OpenDrive(const std::string& number, std::uint8_t kind) {
  DriveContext ctx;
  const std::string path = "\\\\.\\PHYSICALDRIVE" + number;
  ctx.deviceHandle = platform::OpenDevice(path.c_str());
  ctx.ownerHandle = ctx.deviceHandle;
  ctx.interfaceKind = kind;
  return ctx;
}

void SataForms(const std::string& number) {
  DriveContext ata = OpenDrive(number, IF_ATA);
  Report("open-sata", ata.deviceHandle != platform::kInvalidHandle ? 1 : 0);
  DriveContext sat = ata;
  sat.interfaceKind = IF_SAT;
  std::vector<std::uint8_t> buffer(512);

  // IOCTL_ATA_PASS_THROUGH_DIRECT
  AtaTaskfile identify{.device = 0xE0, .command = 0xEC};
  Report("ata-direct-28bit-pio-in",
         AtaPassThroughDirectIn(&ata, identify, nullptr, buffer.data(), 512, false, 10),
         [&] { return AtaModel(buffer); });
  const AtaTaskfile previous{};
  AtaTaskfile readExt{.sectorCount = 1, .device = 0x40, .command = 0x24};  // READ SECTORS EXT, LBA 0
  Report("ata-direct-48bit-pio-in",
         AtaPassThroughDirectIn(&ata, readExt, &previous, buffer.data(), 512, false, 10));
  AtaTaskfile readDmaExt{.sectorCount = 1, .device = 0x40, .command = 0x25};  // READ DMA EXT, LBA 0
  Report("ata-direct-48bit-dma-in",
         AtaPassThroughDirectIn(&ata, readDmaExt, &previous, buffer.data(), 512, true, 10));
  AtaTaskfile vendorWrite{.features = 0xD0, .sectorCount = 1, .device = 0xE0, .command = 0xFD};
  const AtaTaskfile vendorHigh{.lbaMid = 0xA5};
  Report("ata-direct-48bit-pio-out-vendor",
         AtaPassThroughDirectOut(&ata, vendorWrite, &vendorHigh, buffer.data(), 512, false, 10));

  // IOCTL_ATA_PASS_THROUGH (buffered)
  AtaTaskfile powerMode{.device = 0xE0, .command = 0xE5};  // CHECK POWER MODE: the answer is in Count
  Report("ata-buffered-non-data", BufferedCode(AtaPassThroughOut(&ata, &powerMode, nullptr, 0, 10)),
         [&] { return Registers(powerMode); });
  AtaTaskfile identifyBuffered{.device = 0xE0, .command = 0xEC};
  std::fill(buffer.begin(), buffer.end(), 0);
  Report("ata-buffered-pio-in",
         BufferedCode(AtaPassThroughIn(&ata, &identifyBuffered, buffer.data(), 512, 10)),
         [&] { return AtaModel(buffer); });
  AtaTaskfile download{.features = 0x03, .sectorCount = 1, .device = 0xE0, .command = 0x92};
  Report("ata-buffered-pio-out-download",
         BufferedCode(AtaPassThroughOut(&ata, &download, buffer.data(), 512, 10)),
         [&] { return Registers(download); });
  AtaTaskfile vendorNonData{.device = 0xE0, .command = 0xFA};
  Report("ata-buffered-non-data-vendor",
         BufferedCode(AtaPassThroughOut(&ata, &vendorNonData, nullptr, 0, 10)),
         [&] { return Registers(vendorNonData); });

  // IOCTL_SCSI_PASS_THROUGH_DIRECT with SAT CDBs
  std::fill(buffer.begin(), buffer.end(), 0);
  Report(
      "sat-16-pio-in",
      SatAtaCommand(
          &sat, AtaVendorCommand{.command = 0xEC, .buffer = buffer.data(), .sectors = 1, .features = 0xD0}),
      [&] { return AtaModel(buffer); });
  const std::uint8_t identify12[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00};
  std::fill(buffer.begin(), buffer.end(), 0);
  Report("sat-12-pio-in", TaskfileCode(ExecTaskfileCommand(&sat, true, identify12, 12, buffer.data(), 512)),
         [&] { return AtaModel(buffer); });
  Report("sat-16-pio-out-vendor", SatAtaCommand(&sat, AtaVendorCommand{.command = 0xFD,
                                                                       .subCode = 0xA5,
                                                                       .buffer = buffer.data(),
                                                                       .sectors = 1,
                                                                       .direction = 1,
                                                                       .features = 0xD0}));
  Report("sat-16-non-data-activate",
         SatAtaCommand(&sat, AtaVendorCommand{.command = 0x92, .features = 0x0F}));

  // IOCTL_SCSI_GET_ADDRESS, and the storage-port interfaces
  ScsiAddress address;
  const int got = GetScsiAddress(&ata, &address) ? 1 : 0;
  Report("scsi-get-address-sata", got, [&] {
    return "port=" + std::to_string(address.portNumber) + " path=" + std::to_string(address.pathId) +
           " target=" + std::to_string(address.targetId) + " lun=" + std::to_string(address.lun);
  });
  DriveContext irst = ata;
  irst.interfaceKind = IF_NVME_IRST;
  std::vector<std::uint8_t> page(4096);
  const NvmeCommand identifyCommand = MakeNvmeCommand(kNvmeOpIdentify, 0, 1);
  Report("irst-port-request", SendIsrtCommand(&irst,
                                              NvmeExchange{CopyNvmeCommand(identifyCommand.data(), 64),
                                                           page.data(), 4096, kNvmeFromDrive, 0, nullptr},
                                              30, 1));
  DriveContext storage = ata;
  storage.interfaceKind = IF_NVME_STORAGE;
  Report("nvme-request-on-sata", IdentifyDevice(&storage, page.data(), 1));
  platform::CloseDevice(ata.deviceHandle);
}

void NvmeForms(const std::string& number) {
  DriveContext ctx = OpenDrive(number, IF_NVME_STORAGE);
  Report("open-nvme", ctx.deviceHandle != platform::kInvalidHandle ? 1 : 0);
  std::vector<std::uint8_t> page(4096);

  // IOCTL_STORAGE_QUERY_PROPERTY
  const int identified = IdentifyDevice(&ctx, page.data(), 1);
  Report("query-identify", identified, [&] {
    return "model=[" + std::string(reinterpret_cast<char*>(&page[24]), 40).substr(0, 14) + "] fr=[" +
           std::string(reinterpret_cast<char*>(&page[64]), 8) + "]";
  });
  Report("query-log-smart", NvmeGetLogPage(&ctx, page.data(), 512, 0x02, 0, 0, 0, nullptr));
  Report("query-log-vendor", NvmeGetLogPage(&ctx, page.data(), 4096, 0xC1, 0, 0, 0, nullptr));

  // IOCTL_STORAGE_PROTOCOL_COMMAND
  const NvmeCommand identifyCommand = MakeNvmeCommand(kNvmeOpIdentify, 0, 1);
  Report("protocol-identify",
         SendStorageCommandChecked(
             &ctx,
             NvmeExchange{CopyNvmeCommand(identifyCommand.data(), 64), page.data(), 4096, kNvmeFromDrive, 0},
             10, 1));
  const NvmeCommand vendorRead = MakeNvmeCommand(0xC2, 0, 0x400);
  Report("protocol-vendor-read",
         SendStorageCommandChecked(
             &ctx, NvmeExchange{CopyNvmeCommand(vendorRead.data(), 64), page.data(), 4096, kNvmeFromDrive, 0},
             10, 1));

  // IOCTL_STORAGE_FIRMWARE_*
  FirmwareSlotInfo info;
  const int gotInfo = StorageFwGetInfo(&ctx, &info);
  Report("firmware-get-info", gotInfo, [&] {
    return "upgrade=" + std::to_string(info.upgradeSupport) + " slots=" + std::to_string(info.slotCount) +
           " slot1-read-only=" + std::to_string(info.slots[0].readOnly);
  });
  std::vector<std::uint8_t> chunk(4096, 0);
  Report("firmware-download", StorageFwDownloadChunk(&ctx, 1, 0, chunk.data(), 4096));
  Report("firmware-activate", StorageFwActivate(&ctx, 9, nullptr));

  // IOCTL_SCSI_GET_ADDRESS; SCSI and ATA requests on an NVMe namespace
  ScsiAddress address;
  const int got = GetScsiAddress(&ctx, &address) ? 1 : 0;
  Report("scsi-get-address-nvme", got, [&] {
    return "port=" + std::to_string(address.portNumber) + " lun=" + std::to_string(address.lun);
  });
  DriveContext bridge = ctx;
  bridge.interfaceKind = IF_NVME_BRIDGE;
  Report("bridge-on-nvme", SendBridgeCommand(&bridge,
                                             NvmeExchange{CopyNvmeCommand(identifyCommand.data(), 64),
                                                          page.data(), 4096, kNvmeFromDrive, 0, nullptr},
                                             30));
  DriveContext ata = ctx;
  ata.interfaceKind = IF_ATA;
  AtaTaskfile identify{.device = 0xE0, .command = 0xEC};
  Report("ata-on-nvme", AtaPassThroughDirectIn(&ata, identify, nullptr, page.data(), 512, false, 10));
  platform::CloseDevice(ctx.deviceHandle);
}

}  // namespace

int main() {
  const auto disks = platform::linux_io::ListWholeDisks(platform::linux_io::Roots{});
  std::string sata, nvme;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    std::string& slot = disks[i].nvme ? nvme : sata;
    if (slot.empty()) slot = std::to_string(i);
  }
  std::printf("drives: sata=PHYSICALDRIVE%s nvme=PHYSICALDRIVE%s\n", sata.c_str(), nvme.c_str());
  if (sata.empty() || nvme.empty()) return 1;
  SataForms(sata);
  NvmeForms(nvme);
  DriveContext absent = OpenDrive("9", IF_ATA);
  const int openError = errno;
  Report("open-absent", absent.deviceHandle != platform::kInvalidHandle ? 1 : 0,
         [&] { return "errno=" + std::to_string(openError); });
  return 0;
}
