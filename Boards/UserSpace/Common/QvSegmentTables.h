// The capability segment of a family whose capabilities come from its driver: per system, a named
// region the library fills at system initialisation with the driver's capability record
// (QvCapsSegment.h in include/, parameter 49) and destroys at cleanup. The rules never read the
// region in place: they get a copy (SegmentTables) with only the non-empty rows, each read within
// its area and every text terminated within its 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "QvCapsSegment.h"
#include "QvFamilyRules.h"
#include "QvRecords.h"

namespace qv::hwlib {

// Where a family's record keeps each table; an area of 0 rows is absent.
struct CapsSegmentLayout {
  struct Area {
    size_t offset = 0;
    size_t rows = 0;
  };
  size_t size;
  // The region's base name, %d the system's row in the table ("QvFerroxCaps-%d").
  const char* nameFormat;
  Area rates, clocks, ranges, extRanges, impedances, couplings, filters, extImpedances, extCouplings;
  // The byte that tells whether capability 0xC0000 is supported; 0: the family has none.
  size_t filterTableFlag = 0;
};

// The area of a field (an array of rows) of a family's record type.
#define QV_SEGMENT_AREA(Record, field) \
  ::qv::hwlib::CapsSegmentLayout::Area { offsetof(Record, field), std::size(Record{}.field) }

// The tables of one system's segment, copied out of the region.
struct SegmentTables {
  std::vector<SampleRateRow> rates;
  std::vector<ExternalClockRange> clocks;
  std::vector<QVRANGE_ENTRY> ranges;
  std::vector<QVRANGE_ENTRY> extRanges;
  std::vector<QVIMPEDANCE_ENTRY> impedances;
  std::vector<QVIMPEDANCE_ENTRY> extImpedances;
  std::vector<QVCOUPLING_ENTRY> couplings;
  std::vector<QVCOUPLING_ENTRY> extCouplings;
  std::vector<QVDRV_CAPS_FILTER> filters;  // every record, absent ones too
  bool hasFilterTableFlag = false;
  bool filterTable = false;
};

// The tables of a record of layout.size bytes (a copy the caller made).
SegmentTables ReadSegment(const CapsSegmentLayout& layout, const uint8_t* record);

// Sorts the record's channel input-range rows by full-scale range, largest first (empty rows last);
// nothing outside the range rows moves.
void SortRanges(const CapsSegmentLayout& layout, uint8_t* record);

}  // namespace qv::hwlib
