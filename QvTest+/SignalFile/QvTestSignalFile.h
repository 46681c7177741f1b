// Signal files: "Save Channels" writes the last acquisition of every displayed channel into one
// file per channel, a 512-byte header followed by the raw samples of every record. Nothing in
// this system reads the files back; the format is the one other waveform tools read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "QvRecords.h"
#include "QvTestToolContext.h"

namespace qv::qvtest {

static_assert(std::endian::native == std::endian::little, "the header is written as it lies in memory");

// The header (512 bytes, packed, little-endian; every byte not named is 0).
#pragma pack(push, 1)
struct SIGNAL_FILE_HEADER {
  char Version[14];             // "WL V.3.00"
  uint16_t LineEnd1;            // CR, LF
  char Kind[9];                 // "SIGNAL"
  uint16_t LineEnd2;
  char Comment[256];
  uint16_t LineEnd3;
  uint16_t EndOfText;           // 0x001A
  uint16_t SampleRateCode;
  uint16_t Two;                 // 2
  uint32_t RecordLength;        // L, samples per stored record
  uint16_t TriggerSlopeCode;    // of trigger engine 1
  uint16_t TriggerSourceCode;   // of trigger engine 1
  uint16_t Reserved0;
  uint32_t TotalSamples;        // L x records
  uint16_t InputRangeCode;      // of the channel
  uint16_t CouplingCode;        // of the channel
  uint32_t Reserved1[2];
  uint32_t Pretrigger;          // samples, low 32 bits
  uint32_t LastSample;          // L - 1
  uint8_t Reserved2[4];
  uint16_t ExtCouplingCode;     // of trigger engine 1's external input
  uint16_t ExtRangeCode;        // of trigger engine 1's external input
  uint16_t RecordCountWord;     // 0xFFFF, or minus the number of averaged acquisitions
  uint16_t Reserved3;
  uint16_t BoardCode;
  uint16_t SampleSizeLess1;     // bytes per sample - 1
  uint16_t MultipleRecords;     // 2 when more than one record is stored
  uint16_t Reserved4;
  uint16_t SampleOffset16;
  uint16_t SampleResolution16;
  uint16_t SampleBits;
  uint8_t Reserved5[4];
  uint16_t ImpedanceCode;       // of the channel
  uint16_t ImpedanceCode2;      // the same
  float Float1;                 // 0.0
  float Float2;                 // 0.0
  uint32_t Reserved6;
  uint16_t BaseBoardVersion;    // of board 1
  int32_t Options;              // the system's option word, low 16 bits sign-extended
  uint8_t Reserved7[8];
  int32_t SampleOffset;
  int32_t SampleResolution;
  uint8_t Reserved8[119];
};
#pragma pack(pop)

static_assert(sizeof(SIGNAL_FILE_HEADER) == 512);
static_assert(offsetof(SIGNAL_FILE_HEADER, LineEnd1) == 14 && offsetof(SIGNAL_FILE_HEADER, Kind) == 16 &&
              offsetof(SIGNAL_FILE_HEADER, Comment) == 27 && offsetof(SIGNAL_FILE_HEADER, EndOfText) == 285);
static_assert(offsetof(SIGNAL_FILE_HEADER, SampleRateCode) == 287 && offsetof(SIGNAL_FILE_HEADER, RecordLength) == 291 &&
              offsetof(SIGNAL_FILE_HEADER, TotalSamples) == 301 && offsetof(SIGNAL_FILE_HEADER, Pretrigger) == 317);
static_assert(offsetof(SIGNAL_FILE_HEADER, LastSample) == 321 && offsetof(SIGNAL_FILE_HEADER, ExtCouplingCode) == 329 &&
              offsetof(SIGNAL_FILE_HEADER, RecordCountWord) == 333 && offsetof(SIGNAL_FILE_HEADER, BoardCode) == 337);
static_assert(offsetof(SIGNAL_FILE_HEADER, MultipleRecords) == 341 && offsetof(SIGNAL_FILE_HEADER, SampleBits) == 349 &&
              offsetof(SIGNAL_FILE_HEADER, ImpedanceCode) == 355 && offsetof(SIGNAL_FILE_HEADER, Float1) == 359);
static_assert(offsetof(SIGNAL_FILE_HEADER, BaseBoardVersion) == 371 && offsetof(SIGNAL_FILE_HEADER, Options) == 373 &&
              offsetof(SIGNAL_FILE_HEADER, SampleOffset) == 385 && offsetof(SIGNAL_FILE_HEADER, Reserved8) == 393);

// The codes the header uses for the system's settings.
uint16_t SampleRateToSignalFileCode(int64_t samplesPerSecond, bool externalClock);
uint16_t InputRangeToSignalFileCode(uint32_t millivolts);
uint16_t CouplingToSignalFileCode(uint32_t coupling);
uint16_t ImpedanceToSignalFileCode(uint32_t ohms);
uint16_t TriggerSourceToSignalFileCode(int32_t source);
uint16_t TriggerSlopeToSignalFileCode(uint32_t condition);
uint16_t BoardTypeToSignalFileCode(uint32_t boardType);

// "name07.sig" for channel 7 of the base name "name".
std::string SignalFileName(const std::string& baseName, uint32_t channel);

class SignalFileExport {
 public:
  // Samples of the work buffer, and the length each piece asks for.
  static constexpr int64_t kPieceSamples = 4194304;

  explicit SignalFileExport(const ToolContext& context) : c_(context) {}

  // The "Save Channels" command.
  void SaveChannelsToSignalFiles();
  // The samples every stored record holds: the smallest valid count that records 1 to records of
  // channel 1 report, at most pretrigger + depth.
  int64_t GetCommonRecordLength(uint32_t records);
  void BuildSignalFileHeader(SIGNAL_FILE_HEADER& header, uint32_t channel, int64_t recordLength, uint32_t records,
                             uint16_t recordCountWord) const;

 private:
  // Writes one channel's file; false when the file could not be created (the command ends).
  bool SaveChannel(uint32_t channel, const std::string& baseName, uint32_t records, uint16_t recordCountWord,
                   uint8_t* work);
  int64_t Pretrigger() const;
  uint32_t TransferMode() const;
  uint32_t SampleSize() const;

  ToolContext c_;
};

}  // namespace qv::qvtest
