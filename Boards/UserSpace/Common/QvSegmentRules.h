// The rules of a family whose capabilities come from its driver: validation and capability answers
// over the tables of the system's capability segment (QvSegmentTables.h). A system whose process
// holds no segment answers QV_E_CAPS_ID to the validation and to every capability kind the segment
// answers.
//
// Compared with the first family: rates from the segment's non-empty rows and its external-clock
// records; any channel of the system may trigger, and every channel counts as the master board's
// for the trigger-master check; conditions 0 and 1 only; a channel's coupling, impedance and range
// from the segment (class 0x2 for 50 Ohm, else 0x1), its DC offset within OffsetBound. A family
// gives its mode mask, segment rules and the few kinds it answers its own way.
#pragma once

#include "QvFamilyRules.h"
#include "QvSegmentTables.h"

namespace qv::hwlib {

class CSegmentRules : public CFamilyRules {
 public:
  // tables: only the constant capability words are used.
  constexpr CSegmentRules(const CapabilityTables& tables, const CapsSegmentLayout& layout)
      : CFamilyRules(tables), layout_(layout) {}

  QV_STATUS Validate(const Validation& run) const override;
  int64_t AllowedRate(const SystemView& system, const ConfigCopy& config) const override;
  QV_STATUS CheckTriggerSources(const Validation& run) const override;
  QV_STATUS CheckChannels(const Validation& run) const override;
  QV_STATUS Capability(uint32_t kind, uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                       CapsAnswer& answer) const override;

 protected:
  int64_t SourceLimit(const SystemView& system) const override { return system.info.ChannelCount; }
  int64_t TriggerBoard(int32_t source, const SystemView& system) const override;
  uint32_t HighestCondition() const override { return 1; }
  // The DC offset a channel of this range may have, either way.
  virtual int64_t OffsetBound(uint32_t range) const { return range / 2; }
  // A non-zero input filter needs the second filter record (QV_E_FILTER otherwise).
  virtual bool ChecksFilter() const { return false; }
  // Without a configuration, sub-index 0 of the range capability lists the external-trigger ranges
  // (else the channel ranges).
  virtual bool ExternalRangesWithoutConfiguration() const { return false; }

  const CapsSegmentLayout& layout_;
};

}  // namespace qv::hwlib
