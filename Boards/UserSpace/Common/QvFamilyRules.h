// The rules of a family: how it validates and coerces a configuration (QvDrvValidateParams,
// before the driver's own validation), what it answers for each capability kind
// (QvDrvGetAcquisitionSystemCaps), and its transfer byte-length rule.
//
// CFamilyRules implements the rules of the first family over constant tables: a family with
// constant tables gives its tables and overrides the few steps where it differs; a family whose
// capabilities come from its driver overrides the steps that read the tables.
//
// Validation: every check has two outcomes. In check mode the first violation ends the
// validation with its code; in coerce mode the value is replaced, the step's result becomes 2
// (QV_STATUS_COERCED), and the checks go on. The steps work on a ConfigCopy; the caller stores
// it back in coerce mode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "QvDriverIoctl.h"
#include "QvRecordCheck.h"
#include "QvRecords.h"
#include "QvSystemTable.h"

namespace qv::hwlib {

// The acquisition mode's channel bits.
inline constexpr uint32_t kSingleChannel = 0x1, kDualChannel = 0x2;
// A range capability's coupling flag, and a channel's default front end: DC, 1 MOhm, +-2 V.
inline constexpr uint32_t kCouplingFlag = QV_RANGE_COUPLING_FLAG;
inline constexpr uint32_t kDc = 1;
inline constexpr uint32_t kOneMegohm = 1'000'000;
inline constexpr uint32_t kDefaultRange = 2000;

// The rows a configuration's count names: the first count rows, or all when it names more.
template <class Row>
std::span<Row> Listed(std::vector<Row>& rows, uint32_t count) {
  return std::span<Row>(rows).first(std::min<size_t>(count, rows.size()));
}

// One row of a sample-rate table (48 bytes); the capability entry is its first 40 bytes.
struct SampleRateRow {
  int64_t rate;
  char text[32];
  uint32_t modeMask;  // the acquisition modes it serves: 0x1 single channel, 0x2 dual channel
  uint32_t filter;
};
static_assert(sizeof(SampleRateRow) == 48);

// The allowed rates of an external clock in the modes of modeMask.
struct ExternalClockRange {
  int64_t maximum;
  int64_t minimum;
  uint32_t modeMask;
};

// A capability kind answered with one constant uint32 (written: false answers with no bytes).
struct CapsWord {
  uint32_t kind;
  uint32_t value;
  bool written = true;
};

// A family's constant capability tables.
struct CapabilityTables {
  std::span<const SampleRateRow> sampleRates;
  // Served instead when option word 1 of the system's firmware record has reducedRatesOption.
  std::span<const SampleRateRow> reducedSampleRates;
  uint32_t reducedRatesOption;
  std::span<const ExternalClockRange> externalClock;
  std::span<const QVRANGE_ENTRY> ranges;
  std::span<const QVIMPEDANCE_ENTRY> impedances;  // flag 0x8: the entry left with coupling bit 0x8
  std::span<const QVCOUPLING_ENTRY> couplings;
  std::span<const CapsWord> words;
  // Boards of this type stop at 200 MS/s: the first rate is not listed and rates clamp there
  // (0: none).
  uint32_t limitedBoardType = 0;
  // The range flags a channel with coupling bit 0x8 needs in the range capability.
  uint32_t couplingFlagClass = QV_RANGE_COUPLING_FLAG;
};

// The rate of the nearest row serving the mode: from the highest rate down, a rate at or above a
// row takes it, or the row above when that is nearer (the higher one on a tie); below the
// lowest, the lowest. Rows: sample-rate rows (rate, text, mode mask).
template <class Row>
int64_t NearestRate(std::span<const Row> rows, uint32_t mode, int64_t rate) {
  const Row* higher = nullptr;
  for (const Row& row : rows) {
    if (!(row.modeMask & mode)) continue;
    if (rate >= row.rate) {
      if (!higher) return row.rate;
      return higher->rate - rate <= rate - row.rate ? higher->rate : row.rate;
    }
    higher = &row;
  }
  return higher ? higher->rate : rate;
}

// The running state of one validation step.
class Step {
 public:
  explicit Step(bool coerce) : coerce_(coerce) {}
  // A violation: in coerce mode the field takes the replacement and the step goes on (true); in
  // check mode the step ends (false) and the caller returns the violation's code.
  template <class Field, class Value>
  bool Fix(Field& field, Value replacement) {
    if (!coerce_) return false;
    field = static_cast<Field>(replacement);
    coerced_ = true;
    return true;
  }
  bool coerce() const { return coerce_; }
  QV_STATUS Result() const { return coerced_ ? QV_STATUS_COERCED : QV_STATUS_SUCCESS; }

 private:
  bool coerce_;
  bool coerced_ = false;
};

// The geometry the driver will use for an acquisition (older generation): 1 or the request's
// failure.
using GeometryRequest = std::function<QV_STATUS(const QVACQUISITIONCONFIG&, QVDRV_CONFIG_CHECK_OUT*)>;

// One validation: the configuration copy and the system it is checked against.
struct Validation {
  bool coerce;
  ConfigCopy& config;
  const SystemView& system;
  GeometryRequest geometry = nullptr;
};

// The rows of a capability answer, written from the start of the caller's buffer.
class CapsAnswer {
 public:
  template <class Row>
  void Add(const Row& row) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&row);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof row);
  }
  // The size asked, when it is more than the rows (the rest of the buffer is zero-filled).
  void AtLeast(size_t bytes) { minimum_ = bytes; }
  size_t rows() const { return bytes_.size(); }
  // The capability protocol: a NULL buffer stores the size needed; a smaller buffer is
  // QV_E_BUFFER_TOO_SMALL; one that cannot be written QV_E_INVALID_POINTER; else the rows.
  QV_STATUS Deliver(void* buffer, uint32_t* size, QV_STATUS result) const;

 private:
  std::vector<uint8_t> bytes_;
  size_t minimum_ = 0;
};

// Capability kind 0x60000: the coupling bits the channel check accepts.
inline constexpr uint32_t kCapsCouplingBits = 0x60000;
// Capability kind 0xB0000: the size of the acquisition record.
inline constexpr uint32_t kCapsRecordSize = 0xB0000;

class CFamilyRules {
 public:
  explicit constexpr CFamilyRules(const CapabilityTables& tables) : tables_(tables) {}
  virtual ~CFamilyRules() = default;

  // ---- validation ----
  // The library's part of QvDrvValidateParams: acquisition, trigger rows, trigger sources,
  // channels; a negative result, else 1, or 2 when something was coerced.
  virtual QV_STATUS Validate(const Validation& run) const;
  virtual QV_STATUS CheckAcquisition(const Validation& run) const;
  virtual QV_STATUS CheckTriggers(const Validation& run) const;
  virtual QV_STATUS CheckTriggerSources(const Validation& run) const;
  virtual QV_STATUS CheckChannels(const Validation& run) const;
  // The acquisition mode bits the system allows (also capability QV_CAPS_ACQ_MODES).
  virtual uint32_t ModeMask(const SystemView& system) const;
  // The rate an acquisition is allowed to run at: the requested rate when it is allowed.
  virtual int64_t AllowedRate(const SystemView& system, const ConfigCopy& config) const;

  // ---- capabilities ----
  // The answer of one capability kind (sub-index and configuration as the caller gave them;
  // config is nullptr without one); its result, or a negative status. QV_E_INVALID_REQUEST for a
  // kind the family does not know.
  virtual QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                               CapsAnswer& answer) const;
  // The kinds that read the caller's configuration (it is record-checked first).
  virtual bool ReadsConfiguration(uint32_t kind) const;

  // ---- transfers ----
  // Bytes per unit of a transfer's length in this mode: 4 for on-board FFT words, else the
  // system's sample size.
  virtual uint32_t TransferUnit(uint32_t mode, const SystemView& system) const;

 protected:
  // The granularity and the smallest value of segment size and depth in a mode.
  struct SegmentRule {
    int64_t granularity;
    int64_t minimum;
  };
  virtual SegmentRule Segment(const SystemView& system, uint32_t mode) const;
  // The highest channel a trigger source may name: the channels of the master board.
  virtual int64_t SourceLimit(const SystemView& system) const;
  // A mode the acquisition check refuses (coerced to dual channel); mask is ModeMask's.
  virtual bool RefusedMode(uint32_t mode, uint32_t mask) const;
  // The largest segment size of a mode (no limit: INT64_MAX).
  virtual int64_t MaxSegmentSize(const SystemView& system, uint32_t mode) const;
  // Trigger rows: fewer rows than trigger engines are allowed; the highest condition; the lowest
  // source (below it: QV_E_NO_EXT_TRIGGER).
  virtual bool FewerTriggersAllowed() const;
  virtual uint32_t HighestCondition() const;
  virtual int32_t LowestSource() const;
  // Even channels may trigger in single-channel mode.
  virtual bool EvenSourcesInSingleMode(const SystemView& system) const;
  // The board (1-based) of an enabled trigger source, for the trigger-master check.
  virtual int64_t TriggerBoard(int32_t source, const SystemView& system) const;
  // The sample-rate table of the system.
  std::span<const SampleRateRow> SampleRates(const SystemView& system) const;
  // The impedance class of a channel row: 0x8 coupling bit 0x8, 0x2 50 Ohm, 0x1 1 MOhm; 0 for
  // any other impedance.
  static uint32_t ImpedanceClass(const QVCHANNELCONFIG& channel);

  const CapabilityTables& tables_;
};

}  // namespace qv::hwlib
