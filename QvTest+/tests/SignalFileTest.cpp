// Signal files: the header byte for byte, the records of every displayed channel, the file names,
// and what becomes of a file when a piece, the transfer or the disk fails.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "QvTestCommandIds.h"
#include "QvTestSignalFile.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

namespace fs = std::filesystem;

// The header written out by hand from the format's table.
class HeaderBytes {
 public:
  HeaderBytes() {
    Text(0, "WL V.3.00");
    U16(14, 0x0A0D);
    Text(16, "SIGNAL");
    U16(25, 0x0A0D);
    Text(27, "Wavelorn File Format gernerated by QvTest+");
    U16(283, 0x0A0D);
    U16(285, 0x001A);
    U16(289, 2);
  }
  void Text(size_t at, const char* text) { std::memcpy(&bytes[at], text, std::strlen(text)); }
  void U16(size_t at, uint16_t v) {
    bytes[at] = v & 0xFF;
    bytes[at + 1] = v >> 8;
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = (v >> (8 * i)) & 0xFF;
  }
  std::vector<uint8_t> Vector() const { return {bytes.begin(), bytes.end()}; }

  std::array<uint8_t, 512> bytes{};
};

class SignalFileTest : public ToolFixture {
 protected:
  // Saves through the command with the save dialog answering path.
  void Save(const fs::path& path) {
    ui_.fileAnswers.push_back(path.string());
    ASSERT_TRUE(program_->OnCommand(ID_SAVE_CHANNELS));
  }
  // The samples of a record as the fake's transfers deliver them.
  static std::vector<uint8_t> Record(uint32_t channel, uint32_t segment, int64_t first, int64_t count,
                                     uint32_t sampleSize = 2) {
    std::vector<uint8_t> out(count * sampleSize);
    for (int64_t i = 0; i < count; ++i) {
      const int32_t v = FakeSample(channel, segment, first + i);
      std::memcpy(&out[i * sampleSize], &v, sampleSize);
    }
    return out;
  }
  std::vector<Box> Boxes() const { return ui_.boxes; }
};

// A 12-bit board, pretrigger 1000, depth 8192, four records: 9192 samples a record in pieces of at
// most 4000, the header as the table gives it.
TEST_F(SignalFileTest, WorkedExampleHeaderAndRecords) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.info.AddonOptions = 0x00018001;  // low 16 bits 0x8001: sign-extended
  s.acquisition.TriggerHoldoff = 1000;
  s.acquisition.Depth = 8192;
  s.acquisition.SegmentCount = 4;
  s.acquisition.SampleOffset = -3;
  s.triggers[0].ExtCoupling = 2;
  s.triggers[0].ExtRange = 10000;
  Tools({s}, "/disp");
  hw_->pieceLimit = 4000;
  Save(qv::test::Root() / "worked.sig");
  ASSERT_TRUE(Boxes().empty()) << Boxes().front().text;
  EXPECT_EQ(ui_.fileDialogs.at(0),
            (std::vector<std::string>{"Save Channel", "Signal Files (*.sig)|*.SIG", "Channel"}));

  HeaderBytes h;
  h.U16(287, 32);          // 100 MS/s
  h.U32(291, 9192);        // L
  h.U16(295, 1);           // rising edge
  h.U16(297, 1);           // source channel 1
  h.U32(301, 9192 * 4);
  h.U16(305, 3);           // 2000 mV
  h.U16(307, 1);           // DC
  h.U32(317, 1000);
  h.U32(321, 9191);
  h.U16(329, 2);           // external input AC
  h.U16(331, 1);           // external range 10000 mV
  h.U16(333, 0xFFFF);
  h.U16(337, 0x1006);
  h.U16(339, 1);
  h.U16(341, 2);
  h.U16(345, 0xFFFD);
  h.U16(347, 2048);
  h.U16(349, 12);
  h.U16(355, 16);          // 50 Ohm
  h.U16(357, 16);
  h.U16(371, 0x0102);      // base-board version of board 1
  h.U32(373, 0xFFFF8001);
  h.U32(385, static_cast<uint32_t>(-3));
  h.U32(389, 2048);

  const auto file = ReadFile(qv::test::Root() / "worked01.sig");
  ASSERT_EQ(file.size(), 512u + 9192 * 4 * 2);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 512), h.Vector());
  for (uint32_t r = 1; r <= 4; ++r) {
    const auto begin = file.begin() + 512 + (r - 1) * 9192 * 2;
    EXPECT_EQ(std::vector<uint8_t>(begin, begin + 9192 * 2), Record(1, r, -1000, 9192)) << "record " << r;
  }
}

// Averaged data: one record, the count word minus the averaged acquisitions; 32-bit sums come as
// on-board results.
TEST_F(SignalFileTest, AveragedDataIsOneRecord) {
  for (uint32_t sampleSize : {2u, 4u}) {
    SCOPED_TRACE(testing::Message() << sampleSize << "-byte samples");
    FakeSystem s = MakeSystem(0, "A", 64, 1);
    s.acquisition.Mode = 0x1001;  // software averaging
    s.acquisition.SegmentCount = 256;
    s.acquisition.SampleSize = sampleSize;
    s.acquisition.Depth = 1000;
    Tools({s});
    Save(qv::test::Root() / "avg");
    const auto file = ReadFile(qv::test::Root() / "avg01.sig");
    ASSERT_EQ(file.size(), 512u + 1000 * sampleSize);
    EXPECT_EQ(file[333] | file[334] << 8, 0xFF00);
    EXPECT_EQ(file[339], sampleSize - 1);
    EXPECT_EQ(file[341], 0);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 512, file.end()), Record(1, 1, 0, 1000, sampleSize));
    for (const Call& call : fake_->Named("QvTransfer")) {
      IN_PARAMS_TRANSFERDATA request;
      std::memcpy(&request, call.bytes.data(), sizeof request);
      EXPECT_EQ(request.Mode, sampleSize == 4 ? 0x10u : 0u);
      EXPECT_EQ(request.Segment, 1u);
    }
    fs::remove(qv::test::Root() / "avg01.sig");
  }
}

TEST_F(SignalFileTest, CodeTables) {
  EXPECT_EQ(SampleRateToSignalFileCode(2500000, false), 18);  // not in the table
  EXPECT_EQ(SampleRateToSignalFileCode(100000000, true), 47);  // external clock
  const std::pair<int64_t, uint16_t> rates[] = {{1, 0},        {1000000, 18},     {2000000, 19},
                                                {5000000, 21}, {20000000, 24},    {65000000, 30},
                                                {1000000000, 41}, {10000000000, 46}};
  for (const auto& [rate, code] : rates) EXPECT_EQ(SampleRateToSignalFileCode(rate, false), code) << rate;
  EXPECT_EQ(InputRangeToSignalFileCode(20000), 0);
  EXPECT_EQ(InputRangeToSignalFileCode(2000), 3);
  EXPECT_EQ(InputRangeToSignalFileCode(100), 7);
  EXPECT_EQ(InputRangeToSignalFileCode(5000), 3);
  EXPECT_EQ(CouplingToSignalFileCode(2), 2);
  EXPECT_EQ(CouplingToSignalFileCode(6), 1);  // AC with a family flag
  EXPECT_EQ(ImpedanceToSignalFileCode(1000000), 0);
  EXPECT_EQ(TriggerSourceToSignalFileCode(0), 5);
  EXPECT_EQ(TriggerSourceToSignalFileCode(-1), 4);
  EXPECT_EQ(TriggerSourceToSignalFileCode(-2), 1);
  EXPECT_EQ(TriggerSlopeToSignalFileCode(0), 2);
  const std::pair<uint32_t, uint16_t> boards[] = {{1, 0x0002},      {0x8002, 0x0082}, {4, 0x000E},
                                                  {0x8009, 0x8006}, {13, 0x1006}};
  for (const auto& [type, code] : boards) EXPECT_EQ(BoardTypeToSignalFileCode(type), code) << type;
}

// Twelve displayed channels (three boards in quad mode); the extension is found in any case.
TEST_F(SignalFileTest, OneFileNamedByChannelForEachDisplayedChannel) {
  EXPECT_EQ(SignalFileName("scope", 7), "scope07.sig");
  EXPECT_EQ(SignalFileName("scope", 112), "scope12.sig");
  FakeSystem s = MakeSystem(0, "A", 64, 12, 3);
  s.acquisition.Mode = 4;
  Tools({s});
  Save(qv::test::Root() / "scope.SIG");
  EXPECT_EQ(ui_.fileDialogs.at(0).at(0), "Save Channels (The channel index will be appended to the file name)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(qv::test::Root())) {
    if (entry.path().extension() == ".sig") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[6], "scope07.sig");
  EXPECT_EQ(names[11], "scope12.sig");
  const auto twelve = ReadFile(qv::test::Root() / "scope12.sig");
  EXPECT_EQ(std::vector<uint8_t>(twelve.begin() + 512, twelve.end()), Record(12, 1, 0, 1000));
}

// What fails one file: the file is deleted, and the other channels are still saved.
TEST_F(SignalFileTest, AFailedFileIsDeletedAndTheOthersAreSaved) {
  struct Case {
    const char* name;
    QV_STATUS status;        // of channel 1's second piece
    int64_t actualLength;    // its samples
    Box box;
  };
  const Case cases[] = {
      // -17 skips the rest of the record: the file is short.
      {"start beyond the record", QV_E_START_ADDRESS, 0, {"File size mismatch !", "Save Channel", BoxIcon::Error}},
      // A piece without samples would be asked for again and again.
      {"no progress", QV_STATUS_SUCCESS, 0, {"Error Group Transfer !", "Save Channel", BoxIcon::Error}},
      {"transfer error", QV_E_INVALID_PARAMETER, 0, {"text of -27 (-27)", "Error save channel", BoxIcon::None}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem s = MakeSystem(0, "A", 64, 2);
    s.acquisition.Depth = 8192;
    Tools({s});
    hw_->pieceLimit = 5000;
    hw_->transferHook = [&c](const IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result)
        -> std::optional<QV_STATUS> {
      if (request.Channel != 1 || !request.Buffer || request.StartAddress == 0) return std::nullopt;
      result = {request.StartAddress, c.actualLength};
      return c.status;
    };
    Save(qv::test::Root() / "f.sig");
    EXPECT_EQ(ui_.boxes, std::vector<Box>{c.box});
    EXPECT_FALSE(fs::exists(qv::test::Root() / "f01.sig"));
    EXPECT_EQ(fs::file_size(qv::test::Root() / "f02.sig"), 512u + 8192 * 2);
    fs::remove(qv::test::Root() / "f02.sig");
    ui_.boxes.clear();
  }
}

TEST_F(SignalFileTest, AWriteErrorFailsTheFile) {
  Tools({MakeSystem(0, "A", 64, 1)});
  const fs::path file = qv::test::Root() / "full01.sig";
  fs::create_symlink("/dev/full", file);
  Save(qv::test::Root() / "full.sig");
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"Error writing to file !", "Save Channel", BoxIcon::Error}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// A file that cannot be created ends the command: no further channel is tried.
TEST_F(SignalFileTest, ACreationFailureEndsTheCommand) {
  Tools({MakeSystem(0, "A", 64, 2)});
  Save(qv::test::Root() / "missing" / "f.sig");
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"Error creating file !", "Save Channel", BoxIcon::Error}}));
  EXPECT_EQ(fake_->Count("QvTransfer"), 0u);
}

}  // namespace
}  // namespace qv::qvtest::test
