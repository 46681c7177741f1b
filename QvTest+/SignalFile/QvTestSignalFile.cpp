/*
 * Writes the last acquisition to signal files. SaveChannelsToSignalFiles allocates one work
 * buffer, asks for a name and calls SaveChannel for each displayed channel. That finds the length
 * common to the records, writes the header built from the current settings, then transfers and
 * appends the samples piece by piece. The header states the length before any sample is read, so
 * every record must deliver exactly that many; a final byte count checks this, and a file that
 * fails is removed.
 */
#include "QvTestSignalFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace qv::qvtest {

namespace {

constexpr const char* kCaption = "Save Channel";
constexpr uint32_t kOnBoardResults = QV_TRANSFER_FFT;  // 32-bit samples (averaged sums)
constexpr uint16_t kLineEnd = 0x0A0D;                   // the bytes CR, LF

// strncpy fills the rest of the field with zeros and adds no terminator when the text takes up the
// whole field. The size comes from the array type, so a pointer cannot be passed by mistake.
template <size_t N>
void PutText(char (&field)[N], const char* text) {
  std::strncpy(field, text, N);
}

// Where the wanted samples of a transferred piece begin and how many there are: the piece may
// start before the requested start (the leading samples are skipped) or after it. The actual
// length is kept within the samples the buffer holds.
struct Piece {
  int64_t offset = 0;
  int64_t valid = 0;
};

// Example: with a requested start of -100, an actual start of -128 and 4096 samples, 28 are
// skipped, giving offset 28 and 4068 valid. If the actual start is -90 instead, nothing is skipped
// and all 4096 count.
Piece ValidPiece(int64_t requestedStart, const OUT_PARAMS_TRANSFERDATA& result, int64_t capacity) {
  const int64_t length = std::clamp<int64_t>(result.ActualLength, 0, capacity);
  Piece piece{0, length};
  if (requestedStart >= result.ActualStart) {
    int64_t skipped = 0;
    // The distance between the two starts may not fit in 64 bits. Taking the capacity, which is
    // never below the length, leaves nothing valid.
    if (__builtin_sub_overflow(requestedStart, result.ActualStart, &skipped)) skipped = capacity;
    piece.offset = std::min(skipped, length);
    piece.valid = length - skipped;  // negative when the piece ends before the requested start
  }
  return piece;
}

}  // namespace

// An external clock gives 47 whatever the rate. Otherwise the rate must match an entry exactly:
// 3000000 is not listed and gets 18, the same code as 1000000.
uint16_t SampleRateToSignalFileCode(int64_t samplesPerSecond, bool externalClock) {
  static constexpr struct {
    int64_t rate;
    uint16_t code;
  } kCodes[] = {
      {1, 0},           {2, 1},           {5, 2},           {10, 3},          {20, 4},
      {50, 5},          {100, 6},         {200, 7},         {500, 8},         {1000, 9},
      {2000, 10},       {5000, 11},       {10000, 12},      {20000, 13},      {50000, 14},
      {100000, 15},     {200000, 16},     {500000, 17},     {1000000, 18},    {2000000, 19},
      {5000000, 21},    {10000000, 22},   {20000000, 24},   {25000000, 25},   {30000000, 26},
      {40000000, 27},   {50000000, 28},   {60000000, 29},   {65000000, 30},   {80000000, 31},
      {100000000, 32},  {120000000, 33},  {125000000, 34},  {130000000, 35},  {150000000, 36},
      {200000000, 37},  {250000000, 38},  {300000000, 39},  {500000000, 40},  {1000000000, 41},
      {2000000000, 42}, {4000000000, 43}, {5000000000, 44}, {8000000000, 45}, {10000000000, 46},
  };
  if (externalClock) return 47;
  for (const auto& entry : kCodes) {
    if (entry.rate == samplesPerSecond) return entry.code;
  }
  return 18;
}

// Used for the channel's range and for the external trigger's. A range not listed, such as the 0
// of an unset configuration, gives 3.
uint16_t InputRangeToSignalFileCode(uint32_t millivolts) {
  switch (millivolts) {
    case 20000: return 0;
    case 10000: return 1;
    case 4000: return 2;
    case 1000: return 4;
    case 400: return 5;
    case 200: return 6;
    case 100: return 7;
    default: return 3;
  }
}

uint16_t CouplingToSignalFileCode(uint32_t coupling) { return coupling == 2 ? 2 : 1; }

uint16_t ImpedanceToSignalFileCode(uint32_t ohms) { return ohms == 50 ? 16 : 0; }

// Only 0, 2 and -1 have codes of their own; 1 and all other values give 1.
uint16_t TriggerSourceToSignalFileCode(int32_t source) {
  switch (source) {
    case 0: return 5;
    case 2: return 2;
    case -1: return 4;
    default: return 1;
  }
}

uint16_t TriggerSlopeToSignalFileCode(uint32_t condition) { return condition == 0 ? 2 : 1; }

// Several board types share one code, and a type not listed gets 0x1006.
uint16_t BoardTypeToSignalFileCode(uint32_t boardType) {
  switch (boardType) {
    case 1: return 0x0002;
    case 2:
    case 0x8002: return 0x0082;
    case 3:
    case 4: return 0x000E;
    case 9:
    case 10:
    case 0x8009: return 0x8006;
    default: return 0x1006;
  }
}

// Always two digits, so the files sort by channel: 7 gives "07" and 12 gives "12".
std::string SignalFileName(const std::string& baseName, uint32_t channel) {
  const uint32_t c = channel % 100;
  return baseName + static_cast<char>('0' + c / 10) + static_cast<char>('0' + c % 10) + ".sig";
}

// A negative holdoff counts as no pretrigger. Records are read from minus this value, so sample 0
// follows the pretrigger part.
int64_t SignalFileExport::Pretrigger() const { return std::max<int64_t>(c_.State().acquisition.TriggerHoldoff, 0); }

// At least 1, so that the work buffer is never empty and the header's size less 1 cannot wrap.
uint32_t SignalFileExport::SampleSize() const { return std::max<uint32_t>(c_.State().acquisition.SampleSize, 1); }

uint32_t SignalFileExport::TransferMode() const { return SampleSize() == 4 ? kOnBoardResults : 0; }

void SignalFileExport::BuildSignalFileHeader(SIGNAL_FILE_HEADER& h, uint32_t channel, int64_t recordLength,
                                             uint32_t records, uint16_t recordCountWord) const {
  const ProgramState& s = c_.State();
  const QVACQUISITIONCONFIG& acq = s.acquisition;
  QVCHANNELCONFIG ch{};
  // Channels count from 1 and the array from 0. A channel outside the array keeps the zeroed
  // configuration and gets the fallback codes.
  if (channel >= 1 && channel <= s.channels.Capacity()) ch = s.channels[channel - 1];
  QVTRIGGERCONFIG engine1{};
  if (s.triggers.Capacity() > 0) engine1 = s.triggers[0];
  const uint32_t length = static_cast<uint32_t>(recordLength);

  // Must come before the fields are set: it clears the reserved bytes, which are not assigned
  // below.
  std::memset(&h, 0, sizeof h);
  PutText(h.Version, "WL V.3.00");
  h.LineEnd1 = h.LineEnd2 = h.LineEnd3 = kLineEnd;
  PutText(h.Kind, "SIGNAL");
  PutText(h.Comment, "Wavelorn File Format gernerated by QvTest+");
  h.EndOfText = 0x001A;
  h.SampleRateCode = SampleRateToSignalFileCode(acq.SampleRate, acq.ExtClock != 0);
  h.Two = 2;
  h.RecordLength = length;
  h.TriggerSlopeCode = TriggerSlopeToSignalFileCode(engine1.Condition);
  h.TriggerSourceCode = TriggerSourceToSignalFileCode(engine1.Source);
  h.TotalSamples = length * records;
  h.InputRangeCode = InputRangeToSignalFileCode(ch.InputRange);
  h.CouplingCode = CouplingToSignalFileCode(ch.Coupling);
  h.Pretrigger = static_cast<uint32_t>(Pretrigger());
  h.LastSample = length - 1;
  h.ExtCouplingCode = CouplingToSignalFileCode(engine1.ExtCoupling);
  h.ExtRangeCode = InputRangeToSignalFileCode(engine1.ExtRange);
  h.RecordCountWord = recordCountWord;
  h.BoardCode = BoardTypeToSignalFileCode(s.info.BoardType);
  h.SampleSizeLess1 = static_cast<uint16_t>(SampleSize() - 1);
  h.MultipleRecords = records > 1 ? 2 : 0;
  h.SampleOffset16 = static_cast<uint16_t>(acq.SampleOffset);
  h.SampleResolution16 = static_cast<uint16_t>(acq.SampleResolution);
  h.SampleBits = static_cast<uint16_t>(acq.SampleBits);
  h.ImpedanceCode = h.ImpedanceCode2 = ImpedanceToSignalFileCode(ch.Impedance);
  h.Float1 = h.Float2 = 0.0f;
  if (s.boards.Capacity() > 0) h.BaseBoardVersion = static_cast<uint16_t>(s.boards[0].BaseBoardVersion);
  // The cast to 16 signed bits extends the sign into the 32-bit field: 0x8001 is stored as
  // 0xFFFF8001.
  h.Options = static_cast<int16_t>(s.info.AddonOptions & 0xFFFF);
  h.SampleOffset = acq.SampleOffset;
  h.SampleResolution = acq.SampleResolution;
}

int64_t SignalFileExport::GetCommonRecordLength(uint32_t records) {
  const QVACQUISITIONCONFIG& acq = c_.State().acquisition;
  const int64_t pretrigger = Pretrigger();
  // The upper limit. With a pretrigger of 100 and a depth of 400 it is 500; a record that starts
  // at -120 with 500 samples has 480 valid and lowers the result to 480.
  int64_t common = pretrigger + acq.Depth;
  for (uint32_t r = 1; r <= records; ++r) {
    // Without a buffer the transfer only answers where the record's data lie.
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 1;
    request.Mode = TransferMode();
    request.Segment = r;
    request.StartAddress = -pretrigger;
    request.Length = acq.Depth + pretrigger + 64;
    OUT_PARAMS_TRANSFERDATA result{};
    // A record whose query fails does not lower the result; if all fail, the upper limit stands.
    if (c_.Transfer(request, result) < 0) continue;
    // No buffer limits the length here, hence the largest capacity.
    common = std::min(common, ValidPiece(request.StartAddress, result, std::numeric_limits<int64_t>::max()).valid);
  }
  return std::max<int64_t>(common, 0);
}

void SignalFileExport::SaveChannelsToSignalFiles() {
  Program& program = c_.program;
  const ProgramState& s = c_.State();
  if (!s.systemOpen) return;
  // Allocated before the file dialog, so a lack of memory shows before the user picks a name. The
  // nothrow form returns null, which the test below needs. With 4-byte samples this is 16 MiB.
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[size_t{kPieceSamples} * SampleSize()]);
  if (!work) {
    program.ShowErrorBox(QV_E_MEMORY, kCaption);
    return;
  }
  const bool several = program.DisplayedChannels().size() >= 2;
  const auto path = c_.ui.SaveFileDialog(
      several ? "Save Channels (The channel index will be appended to the file name)" : "Save Channel",
      "Signal Files (*.sig)|*.SIG", "Channel");
  if (!path) return;

  std::string baseName = *path;
  // An extension in either case is taken off, since the channel number goes before it: "run.SIG"
  // becomes "run01.sig" for channel 1.
  if (baseName.size() >= 4 && strcasecmp(baseName.c_str() + baseName.size() - 4, ".sig") == 0) {
    baseName.resize(baseName.size() - 4);
  }
  const uint32_t segments = std::max<uint32_t>(s.acquisition.SegmentCount, 1);
  uint32_t records = segments;
  uint16_t recordCountWord = 0xFFFF;
  if (program.IsAveraging()) {
    records = 1;
    // Averaging leaves one record of sums, and the word holds the negated number of acquisitions:
    // 16 gives 0xFFF0.
    recordCountWord = static_cast<uint16_t>(-static_cast<int32_t>(segments));
  }
  for (uint32_t c : program.DisplayedChannels()) {
    // Only a file that cannot be created ends the command. After other errors SaveChannel returns
    // true and the next channel is tried.
    if (!SaveChannel(c + 1, baseName, records, recordCountWord, work.get())) return;
  }
}

bool SignalFileExport::SaveChannel(uint32_t channel, const std::string& baseName, uint32_t records,
                                   uint16_t recordCountWord, uint8_t* work) {
  const std::string name = SignalFileName(baseName, channel);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "wb"));
  if (!file) {
    c_.ui.MessageBox("Error creating file !", kCaption, BoxIcon::Error);
    return false;
  }
  const uint32_t sampleSize = SampleSize();
  const int64_t length = GetCommonRecordLength(records);
  SIGNAL_FILE_HEADER header;
  BuildSignalFileHeader(header, channel, length, records, recordCountWord);
  // Computed in 64 bits. Two records of 500 samples at 2 bytes give 512 + 2000 = 2512.
  const uint64_t expected = sizeof header + uint64_t(length) * records * sampleSize;

  bool failed = false;
  // Setting failed ends the record loop; the inner loop does not test it and needs its own break.
  auto fail = [&](const char* text) {
    c_.ui.MessageBox(text, kCaption, BoxIcon::Error);
    failed = true;
  };
  uint64_t bytes = std::fwrite(&header, 1, sizeof header, file.get());
  if (bytes != sizeof header) fail("Error writing to file !");

  for (uint32_t record = 1; record <= records && !failed; ++record) {
    int64_t written = 0;
    int64_t start = -Pretrigger();
    while (written < length) {
      IN_PARAMS_TRANSFERDATA request{};
      request.Channel = static_cast<uint16_t>(channel);
      request.Mode = TransferMode();
      request.Segment = record;
      request.StartAddress = start;
      // Asks for a full piece even when fewer samples are missing; take cuts off the surplus.
      request.Length = kPieceSamples;
      request.Buffer = work;
      OUT_PARAMS_TRANSFERDATA result{};
      const QV_STATUS status = c_.Transfer(request, result);
      if (status == QV_E_START_ADDRESS) break;  // the rest of this record is skipped
      if (status < 0) {
        c_.program.ShowErrorBox(status, "Error save channel");
        failed = true;
        break;
      }
      const Piece piece = ValidPiece(start, result, kPieceSamples);
      const int64_t take = std::min(piece.valid, length - written);
      // A piece that brings nothing would be asked for again and again.
      if (take <= 0) {
        fail("Error Group Transfer !");
        break;
      }
      // The offset counts samples, so it is scaled to bytes to step over the skipped leading
      // samples.
      const size_t count = std::fwrite(work + piece.offset * sampleSize, sampleSize, take, file.get());
      bytes += uint64_t(count) * sampleSize;
      if (count != static_cast<size_t>(take)) {
        fail("Error writing to file !");
        break;
      }
      written += take;
      start += take;
    }
  }
  // Closing flushes the buffered data, so a full disk may show only now. release() gives up
  // ownership, so the file is not closed twice.
  if (std::fclose(file.release()) != 0 && !failed) fail("Error writing to file !");
  // Catches a record that ended early at the start address error, which shows no box of its own.
  if (!failed && bytes != expected) {
    c_.ui.MessageBox("File size mismatch !", kCaption, BoxIcon::Error);
    failed = true;
  }
  // Done after closing, so that no incomplete file stays behind.
  if (failed) std::remove(name.c_str());
  return true;
}

}  // namespace qv::qvtest
