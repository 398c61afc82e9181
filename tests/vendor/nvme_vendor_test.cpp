// The NVMe vendor exchange against the simulated drive.
#include "device/nvme_vendor.h"

#include "vendor_fixture.h"

namespace vendor_test {
namespace {

class NvmeVendorTest : public VendorDriveTest {
 protected:
  // The C1h / C2h / DDh commands the drive received.
  std::vector<sim::DecodedCommand> Vendor() const {
    std::vector<sim::DecodedCommand> out;
    for (const auto& c : drive_->Commands()) {
      // Entries without an NVMe part are skipped before NvmeOpcode is read, and the kept commands
      // stay in log order, so tests can index cmds[0] and cmds[1] by send order.
      if (!c.hasNvme) continue;
      const std::uint8_t op = c.NvmeOpcode();
      if (op == 0xC1 || op == 0xC2 || op == 0xDD) out.push_back(c);
    }
    return out;
  }
};

TEST_F(NvmeVendorTest, FwCommitIsOneBlockWriteOnIrst) {
  Open(IF_NVME_IRST, 14);
  const std::vector<std::uint8_t> image = Image(8192);
  // The block download runs before ClearLog so that only the commit's commands reach Vendor();
  // 8192 bytes are 2048 dwords, given as 8192 / 4 - 1, in 16 sectors.
  ASSERT_EQ(1, VcDownloadBlock(&ctx_, image.data(), 16, 8192 / 4 - 1, 0));
  drive_->ClearLog();

  ASSERT_EQ(1, VcFwCommit(&ctx_, 0, 1, 3));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].NvmeOpcode(), 0xC1);
  // On IRST the commit is a single C1h write of one 512-byte block: CDW10 0x80 is 128 dwords and
  // CDW15 1 is one sector.
  EXPECT_EQ(cmds[0].Cdw(10), 0x80u);
  EXPECT_EQ(cmds[0].Cdw(14), 0x001234FFu);
  EXPECT_EQ(cmds[0].Cdw(15), 1u);
  // The block is zero past its fifth byte; bytes 3 and 4 carry the commit call's last two
  // arguments, 1 and 3.
  std::vector<std::uint8_t> expected(512, 0);
  expected[0] = 0xFF;
  expected[1] = 0xE5;
  expected[2] = 0x45;
  expected[3] = 0x01;
  expected[4] = 0x03;
  EXPECT_EQ(cmds[0].dataToDevice, expected);
  // Commit action 3: the downloaded image runs at once.
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(NvmeVendorTest, DownloadBlockForSegmentTwo) {
  Open(IF_NVME_STORAGE, 14);
  const std::vector<std::uint8_t> segment = Image(4096, 2);
  // 0x3FF is 1024 dwords minus one, i.e. 4096 bytes, and 0x800 is a dword offset, i.e. 8192 bytes;
  // the call sends a block command first and the data second, hence two vendor commands.
  ASSERT_EQ(1, VcDownloadBlock(&ctx_, segment.data(), 8, 0x3FF, 0x800));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 2u);
  std::vector<std::uint8_t> block(512, 0);
  // After the three leading bytes the block holds the count 0x3FF in bytes 3..6 and the offset
  // 0x800 in bytes 7..10, each most significant byte first.
  const std::uint8_t head[] = {0xFF, 0xE5, 0x44, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x08, 0x00};
  std::copy(std::begin(head), std::end(head), block.begin());
  // The block command's CDW14 ends in FFh, while the data command's CDW14 below ends in 44h, the
  // block's third byte; the exchange test shows the same pattern with 60h.
  EXPECT_EQ(cmds[0].Cdw(14), 0x001234FFu);
  // The storage protocol command moves at least one page; the block is its
  // first sector and the rest is zero.
  ASSERT_GE(cmds[0].dataToDevice.size(), 512u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), cmds[0].dataToDevice.begin()));
  EXPECT_TRUE(std::all_of(cmds[0].dataToDevice.begin() + 512, cmds[0].dataToDevice.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(cmds[1].NvmeOpcode(), 0xC1);
  EXPECT_EQ(cmds[1].Cdw(14), 0x00123444u);
  // In the data command CDW10 is the length in whole dwords, 4096 / 4 = 0x400, not minus one, and
  // CDW15 is the 8 sectors passed to the call.
  EXPECT_EQ(cmds[1].Cdw(10), 0x400u);
  EXPECT_EQ(cmds[1].Cdw(15), 8u);
  EXPECT_EQ(cmds[1].dataToDevice, segment);
  // The drive put the segment at dword offset 800h.
  ASSERT_EQ(vendor_->VendorStaged().size(), 8192u + 4096u);
  EXPECT_TRUE(std::equal(segment.begin(), segment.end(), vendor_->VendorStaged().begin() + 8192));
}

TEST_F(NvmeVendorTest, WriteCodeSetsCdw13) {
  Open(IF_NVME_MINIPORT, 6);
  vendor_->SetVendorMode(true);
  const std::vector<std::uint8_t> code = Image(2048, 3);
  std::uint8_t completion[16] = {};
  // 2048 bytes go out as 512 dwords in CDW10; CDW13 holds 64 in its low half and 2 in its third
  // byte, the call's fourth and fifth arguments.
  ASSERT_EQ(1, NvmeWriteCode(&ctx_, code.data(), 2048, 64, 2, true, completion));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].NvmeOpcode(), 0xC1);
  EXPECT_EQ(cmds[0].Cdw(10), 512u);
  EXPECT_EQ(cmds[0].Cdw(12), 0x80000088u);
  EXPECT_EQ(cmds[0].Cdw(13), 0x80020040u);
  EXPECT_EQ(cmds[0].Cdw(14), 0u);
  EXPECT_EQ(cmds[0].dataToDevice, code);
  // The stored image is keyed by 2 and sized 64 * 512 + 2048, so 64 acts as a sector offset at
  // which the 2048 bytes were placed.
  const auto& images = vendor_->NvmeCodeImages();
  ASSERT_EQ(images.count(2), 1u);
  EXPECT_EQ(images.at(2).size(), 64u * 512 + 2048);
}

TEST_F(NvmeVendorTest, DownloadCodeSetsDwordCountAndOffset) {
  Open(IF_NVME_BRIDGE, 10);
  const std::vector<std::uint8_t> code = Image(4096, 4);
  // Unlike C1h, the DDh download puts dwords minus one in CDW10 (4096 bytes give 0x3FF) and the
  // byte offset 8192 as dwords, 0x800, in CDW11.
  ASSERT_EQ(1, VcDownloadCode(&ctx_, code.data(), 4096, 8192, nullptr));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].NvmeOpcode(), 0xDD);
  EXPECT_EQ(cmds[0].Cdw(10), 0x3FFu);
  EXPECT_EQ(cmds[0].Cdw(11), 0x800u);
  EXPECT_EQ(cmds[0].dataToDevice, code);
}

TEST_F(NvmeVendorTest, PartialDwordTailsAreSentAsWholeDwords) {
  Open(IF_NVME_STORAGE, 10);
  const std::vector<std::uint8_t> code = Image(1001, 5);
  // 1001 bytes are padded to 1004, the next multiple of four, so CDW10 becomes 251 - 1 = 250 and
  // the staged copy is 1004 bytes with the image at its start.
  ASSERT_EQ(1, VcDownloadCode(&ctx_, code.data(), 1001, 0, nullptr));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Cdw(10), 1004u / 4 - 1);
  ASSERT_EQ(vendor_->VendorStaged().size(), 1004u);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), vendor_->VendorStaged().begin()));
}

class VendorPathTest : public NvmeVendorTest, public ::testing::WithParamInterface<std::uint8_t> {};

// The vendor path of a whole image: download blocks of 4 KiB and a commit
// with action 3 leave the drive running exactly the image.
TEST_P(VendorPathTest, DownloadBlocksAndCommitRunTheImage) {
  Open(GetParam(), 14);
  const std::vector<std::uint8_t> image = Image(5 * 4096);
  // Block i of 4096 bytes goes to dword offset 1024 * i, which is byte offset 4096 * i, so the
  // five blocks tile the image with no gap or overlap.
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(1, VcDownloadBlock(&ctx_, image.data() + 4096 * i, 8, 4096 / 4 - 1, 1024 * i)) << i;
  }
  ASSERT_EQ(1, VcFwCommit(&ctx_, 0, 1, 3));
  EXPECT_EQ(drive_->RunningImage(), image);
  // A count of one shows that the downloads did not activate on their own and the commit activated
  // once.
  EXPECT_EQ(drive_->ActivationCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(NvmeKinds, VendorPathTest,
                         ::testing::Values(IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_F(NvmeVendorTest, CommitAction1WaitsForTheReset) {
  Open(IF_NVME_STORAGE, 14);
  const std::vector<std::uint8_t> image = Image(4096, 9);
  ASSERT_EQ(1, VcDownloadBlock(&ctx_, image.data(), 8, 4096 / 4 - 1, 0));
  // With action 1 the drive keeps running its old image until the power cycle, unlike action 3
  // above.
  ASSERT_EQ(1, VcFwCommit(&ctx_, 0, 1, 1));
  EXPECT_NE(drive_->RunningImage(), image);
  drive_->PowerCycle();
  EXPECT_EQ(drive_->RunningImage(), image);
}

TEST_F(NvmeVendorTest, ExchangeReadsTheBlocksDataPhase) {
  Open(IF_NVME_MINIPORT, 16);
  std::vector<int> phases;
  // The handler, registered for block byte 60h, records the direction of each call; two calls are
  // expected, and on the read it fills the buffer with the block's fourth byte, 5Ch.
  vendor_->AddBlockHandler(0x60, [&](sim::Drive&, const std::array<std::uint8_t, 512>& block,
                                     sim::Direction dir, std::span<std::uint8_t> data) {
    phases.push_back(static_cast<int>(dir));
    if (dir == sim::Direction::kFromDevice) std::fill(data.begin(), data.end(), block[3]);
    return sim::VendorOutcome::kOk;
  });
  const std::uint8_t block[16] = {0xFF, 0xE5, 0x60, 0x5C};
  std::vector<std::uint8_t> data(1024, 0);
  // The 16-byte block goes out first and the 1024-byte read of two sectors follows as a C2h
  // command; CDW10 256 is 1024 / 4 dwords.
  ASSERT_EQ(1, NvmeVendorExchange(&ctx_, block, 16, data.data(), 2, true));
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0x5C; }));
  const auto cmds = Vendor();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].NvmeOpcode(), 0xC2);
  EXPECT_EQ(cmds[1].Cdw(14), 0x00123460u);
  EXPECT_EQ(cmds[1].Cdw(10), 256u);
  EXPECT_EQ(cmds[1].Cdw(15), 2u);
  EXPECT_EQ(phases.size(), 2u);
}

TEST_F(NvmeVendorTest, AtaKindsAndUnknownKindsFailWithoutIo) {
  Open(IF_SAT, 14);
  const std::vector<std::uint8_t> data = Image(4096);
  // ctx_ is rewritten after Open, so each call sees an ATA or unknown kind with the drive still
  // attached; every call returns 0 and the log stays empty, so the refusal comes before any I/O.
  for (std::uint8_t kind : {std::uint8_t{IF_SAT}, std::uint8_t{IF_ATA}, std::uint8_t{IF_AUTO}}) {
    ctx_.interfaceKind = kind;
    EXPECT_EQ(0, VcFwCommit(&ctx_, 0, 1, 1));
    EXPECT_EQ(0, VcDownloadBlock(&ctx_, data.data(), 8, 0x3FF, 0));
    EXPECT_EQ(0, VcDownloadCode(&ctx_, data.data(), 4096, 0, nullptr));
    EXPECT_EQ(0, NvmeWriteCode(&ctx_, data.data(), 4096, 0, 2, true, nullptr));
  }
  EXPECT_TRUE(drive_->Commands().empty());
}

TEST_F(NvmeVendorTest, PerKindFunctionsServeOnlyTheirKind) {
  Open(IF_NVME_MINIPORT, 14);
  std::uint8_t buffer[512] = {};
  // With a miniport context the storage-only read and the IRST-only write return 0 and send
  // nothing, while the miniport write of a 16-byte block succeeds.
  EXPECT_EQ(0, StorageNvmeVendorRead(&ctx_, buffer, 1, 0x10));
  EXPECT_EQ(0, IsrtNvmeVendorWrite(&ctx_, buffer, 16, buffer, 1, 0xFF));
  EXPECT_TRUE(drive_->Commands().empty());
  const std::uint8_t block[16] = {0xFF, 0xE5, 0x44};
  EXPECT_EQ(1, NvmeMiniVendorWrite(&ctx_, block, 16, nullptr, 0, 0xFF));
}

}  // namespace
}  // namespace vendor_test
