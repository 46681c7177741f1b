// The rules of an older-generation family: the library validates a configuration itself and asks
// the driver only for the acquisition geometry (IOCTL_QV_CHECK_ACQUISITION_CONFIG), answers the
// capability kinds from constant tables, and checks transfers with the family's channel,
// alignment and sample-size rules.
//
// COlderRules carries the Gorse boards' behaviour over a family's OlderTables; each older family
// gives its tables and overrides the few steps where it departs (board filter, clock limits, the
// coupling check, extra mode limits, its capability words). Validation order: acquisition (a
// result other than 1 ends it: in coerce mode 2 as soon as the acquisition needed a coercion),
// trigger rows, trigger sources, channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "QvFamilyRules.h"

namespace qv::hwlib {

// External-clock limits: the record whose filter holds the board's filter bit (0 any board) and
// whose mode mask shares a bit with the mode.
struct OlderClockRange {
  int64_t maximum;
  int64_t minimum;
  uint32_t modeMask;
  uint32_t filter;
};

// The filter bit of a board type (rows of the sample-rate table carry the filters they serve).
struct BoardTypeFilter {
  uint32_t boardType;
  uint32_t filter;
};

// An input-range row and the boards (0x1, 0x2) it is listed for; 0 every board.
struct OlderRange {
  QVRANGE_ENTRY entry;
  uint32_t boardMask = 0;
};

enum class TransferChannels : uint8_t {
  OddInSingleMode,  // dual-channel mode: every channel; otherwise only odd channels below the count
  Any,              // every channel from 1 to the channel count
};
enum class TransferAlignment : uint8_t {
  Unchecked,   // the buffer goes to the driver as it is
  TwoModFour,  // a buffer at 2 modulo 4 starts one sample earlier; any other misalignment -42
  AnyBytes,    // 8-bit samples: a buffer k bytes past a multiple of 4 starts k samples earlier
  Dword,       // a multiple of 4, else -42
};

struct OlderTransferRules {
  uint32_t modes = 0x80000000;  // the bits a transfer mode may have (besides mode 0)
  // On-board FFT words (mode bit 0x10, 4 bytes each): required with acquisition bit 0x1000 and
  // refused without; the segment is checked before the mode.
  bool fftWords = false;
  TransferChannels channels = TransferChannels::OddInSingleMode;
  TransferAlignment alignment = TransferAlignment::Unchecked;
  // Bytes per sample from the cached acquisition configuration rather than the system's.
  bool acquisitionSampleSize = false;
};

struct OlderTables {
  uint32_t modeMask;
  // The mode rule: (mode AND ruleMask) must be one of `allowed` (0 ends the list); with
  // ruleNeedsMaskBit, only a mode that has a bit of the mode mask is held to it. A broken rule is
  // coerced to coerceMode.
  uint32_t ruleMask;
  uint32_t allowed[4];
  bool ruleNeedsMaskBit = false;
  uint32_t coerceMode = 0x2;
  std::span<const SampleRateRow> sampleRates;
  // Empty: every rate row serves every board; else the board type's filter, otherBoards for a
  // type not listed.
  std::span<const BoardTypeFilter> boardFilters;
  uint32_t otherBoards = 0x1;
  std::span<const OlderClockRange> externalClock;
  std::span<const OlderRange> ranges;
  std::span<const OlderRange> directInputRanges;  // QvGorse's direct-input systems
  std::span<const QVIMPEDANCE_ENTRY> impedances;
  std::span<const QVCOUPLING_ENTRY> couplings;
  std::span<const CapsWord> words;
  // Trigger engines from which sources count per system (below: per board, external -1 only), and
  // how many enabled sources one board may hold.
  uint32_t engineThreshold = 2;
  uint32_t sourcesPerBoard = 1;
  // QvOsier: any non-zero source from minus the board count up is valid, no single-channel parity
  // rule, and a source's board is its absolute value.
  bool plainSources = false;
  bool dcOffsetCheck = false;
  uint32_t couplingBits = 3;  // capability 0x60000
  QV_STATUS unknownCaps = QV_E_INVALID_REQUEST;
  OlderTransferRules transfers{};
};

// QVSYSTEMINFO option word 1 (offset 68) bits the older libraries read.
inline constexpr uint32_t kOlderExternalClock = 0x800;
inline constexpr uint32_t kOlderDirectInput = 0x8000;

class COlderRules : public CFamilyRules {
 public:
  explicit COlderRules(const OlderTables& tables);

  QV_STATUS Validate(const Validation& run) const override;
  QV_STATUS CheckAcquisition(const Validation& run) const override;
  QV_STATUS CheckTriggers(const Validation& run) const override;
  QV_STATUS CheckTriggerSources(const Validation& run) const override;
  QV_STATUS CheckChannels(const Validation& run) const override;
  uint32_t ModeMask(const SystemView& system) const override;
  int64_t AllowedRate(const SystemView& system, const ConfigCopy& config) const override;

  QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                       CapsAnswer& answer) const override;

  const OlderTransferRules& transfers() const { return older_.transfers; }

 protected:
  // The filter bit of the system's board for validation (0: every rate row serves it).
  virtual uint32_t BoardFilter(const SystemView& system) const;
  // The same for the sample-rate capability; nullopt: the capability lists nothing.
  virtual std::optional<uint32_t> CapsFilter(const SystemView& system) const;
  // The external-clock limits of the board and mode (maximum, minimum); nullopt: none.
  virtual std::optional<std::pair<int64_t, int64_t>> ClockLimits(const SystemView& system, uint32_t mode) const;
  // Limits of the family's own mode bits, after the segment count and before the driver's
  // geometry: a violation is coerced at once, or, in check mode, its code kept in *pending.
  virtual void CheckModeLimits(const Validation& run, Step& step, QV_STATUS* pending) const;
  // A channel row's coupling is allowed (row: its position in the array).
  virtual bool CouplingAllowed(uint32_t coupling, size_t row, const SystemView& system) const;
  // Capability 0x60000.
  virtual uint32_t CouplingBits(const SystemView& system) const;
  // The channel ranges of the capability with a configuration: a row must also hold this board
  // mask bit (0: not checked).
  virtual uint32_t RangeBoardMask(const SystemView& system) const;
  // The rows of the input-range capability (QvJarl answers its logic levels).
  virtual QV_STATUS RangeCapability(uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                                    CapsAnswer& answer) const;

  bool DirectInput(const SystemView& system) const;
  // The highest channel and the lowest external source a trigger may name.
  struct SourceLimits {
    int64_t highestChannel;
    int64_t lowestExternal;
  };
  SourceLimits Limits(const SystemView& system) const;

  const OlderTables& older_;
};

// The sample-rate rows of a filter (0 every row) and, when mode is non-zero, of the mode.
std::vector<SampleRateRow> RateRows(std::span<const SampleRateRow> rows, uint32_t filter, uint32_t mode);

}  // namespace qv::hwlib
