// Reading a capability segment, and the proxy's part: the region of a system, filled at
// initialisation, and the view of a system with the tables of its segment.
#include "QvSegmentTables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvDriverProxy.h"
#include "QvSharedMemory.h"

namespace qv::hwlib {
namespace {

// The value that decides whether a row is empty. For a clock it is the maximum, so a record with a
// minimum of 0 still counts.
int64_t FirstValue(const QVDRV_CAPS_RATE_ROW& row) { return row.SampleRate; }
int64_t FirstValue(const QVDRV_CAPS_EXT_CLOCK& row) { return row.MaximumRate; }
int64_t FirstValue(const QVRANGE_ENTRY& row) { return row.InputRange; }
int64_t FirstValue(const QVIMPEDANCE_ENTRY& row) { return row.Impedance; }
int64_t FirstValue(const QVCOUPLING_ENTRY& row) { return row.Coupling; }

// The non-empty rows of an area (a row is empty when its first value is 0); texts terminated.
template <class Row>
std::vector<Row> Rows(const uint8_t* record, const CapsSegmentLayout::Area& area) {
  std::vector<Row> rows;
  for (size_t i = 0; i < area.rows; ++i) {
    Row row;
    // Copied as bytes, so an area may start at an offset that does not suit the row type's
    // alignment.
    std::memcpy(&row, record + area.offset + i * sizeof row, sizeof row);
    // Overwrites the last byte even of a text that fills the field, which then loses its last
    // character. Row types without a Text member skip this.
    if constexpr (requires { row.Text; }) row.Text[sizeof row.Text - 1] = '\0';
    // Gaps are closed and the order is kept, so an index into the result is not the row's index in
    // the record.
    if (FirstValue(row) != 0) rows.push_back(row);
  }
  return rows;
}

}  // namespace

// The record must span every area of the layout, because the offsets are applied without a length
// to check them against.
SegmentTables ReadSegment(const CapsSegmentLayout& layout, const uint8_t* record) {
  SegmentTables tables;
  for (const QVDRV_CAPS_RATE_ROW& row : Rows<QVDRV_CAPS_RATE_ROW>(record, layout.rates)) {
    SampleRateRow rate{row.SampleRate, {}, row.ModeMask, 0};
    std::memcpy(rate.text, row.Text, sizeof rate.text);
    tables.rates.push_back(rate);
  }
  for (const QVDRV_CAPS_EXT_CLOCK& row : Rows<QVDRV_CAPS_EXT_CLOCK>(record, layout.clocks)) {
    tables.clocks.push_back({row.MaximumRate, row.MinimumRate, row.ModeMask});
  }
  tables.ranges = Rows<QVRANGE_ENTRY>(record, layout.ranges);
  tables.extRanges = Rows<QVRANGE_ENTRY>(record, layout.extRanges);
  tables.impedances = Rows<QVIMPEDANCE_ENTRY>(record, layout.impedances);
  tables.extImpedances = Rows<QVIMPEDANCE_ENTRY>(record, layout.extImpedances);
  tables.couplings = Rows<QVCOUPLING_ENTRY>(record, layout.couplings);
  tables.extCouplings = Rows<QVCOUPLING_ENTRY>(record, layout.extCouplings);
  // Filters bypass Rows because the rules tell the first from the second by position; dropping an
  // absent first record would move the second into its place.
  tables.filters.resize(layout.filters.rows);
  std::memcpy(tables.filters.data(), record + layout.filters.offset, layout.filters.rows * sizeof(QVDRV_CAPS_FILTER));
  tables.hasFilterTableFlag = layout.filterTableFlag != 0;
  // Offset 0 means the family has no flag, so the record's first byte is never taken for one.
  tables.filterTable = tables.hasFilterTableFlag && record[layout.filterTableFlag] != 0;
  return tables;
}

// The sort is stable, so rows of equal range keep the driver's order: 400 (A), 2000, 0, 400 (B)
// becomes 2000, 400 (A), 400 (B), 0.
void SortRanges(const CapsSegmentLayout& layout, uint8_t* record) {
  std::vector<QVRANGE_ENTRY> rows(layout.ranges.rows);
  uint8_t* area = record + layout.ranges.offset;
  std::memcpy(rows.data(), area, rows.size() * sizeof(QVRANGE_ENTRY));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const QVRANGE_ENTRY& a, const QVRANGE_ENTRY& b) { return a.InputRange > b.InputRange; });
  std::memcpy(area, rows.data(), rows.size() * sizeof(QVRANGE_ENTRY));
}

// The region is filled and sorted before it is stored in the process's side, and the lock is held
// only for that last step, not during the driver request. When mapping or filling fails, the
// side's capsSegment is not assigned.
QV_STATUS CDriverProxy::OpenCapsSegment(int row) {
  const CapsSegmentLayout* layout = family_.capsSegment;
  if (!layout) return QV_STATUS_SUCCESS;
  char baseName[64];
  std::snprintf(baseName, sizeof baseName, layout->nameFormat, row);
  // Session-local, with the bitness prefix.
  os::SharedRegion region =
      disp::OpenSharedMemory(disp::SharedMemoryName(baseName, true, false), layout->size, nullptr);
  // An existing region smaller than the record maps nothing.
  if (!region) return QV_E_MAP_SHARED;
  const QV_STATUS filled = GetParams(row, QV_PARAM_CAPS_RECORD, region.data());
  if (filled != QV_STATUS_SUCCESS) return filled;
  SortRanges(*layout, static_cast<uint8_t*>(region.data()));
  SystemSide& side = sides_[row];
  std::lock_guard guard(side.lock);
  CurrentSide(row).capsSegment = std::move(region);
  return QV_STATUS_SUCCESS;
}

// The lock covers only the copy of the bytes, which keeps the region from being replaced
// meanwhile; the buffer is allocated before it and the tables are parsed after it. The view
// therefore stays usable once the region is gone. Without a region its segment is null, which
// CSegmentRules answers with QV_E_CAPS_ID.
SystemView CDriverProxy::View(int row) {
  SystemView view(table_.rows[row]);
  const CapsSegmentLayout* layout = family_.capsSegment;
  if (!layout) return view;
  std::vector<uint8_t> record(layout->size);
  {
    SystemSide& side = sides_[row];
    std::lock_guard guard(side.lock);
    const os::SharedRegion& region = CurrentSide(row).capsSegment;
    if (!region) return view;
    std::memcpy(record.data(), region.data(), record.size());
  }
  view.segment = std::make_shared<const SegmentTables>(ReadSegment(*layout, record.data()));
  return view;
}

}  // namespace qv::hwlib
