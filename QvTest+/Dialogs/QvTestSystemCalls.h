// The calls the dialogs make on the open system, in the program's mode: the API (API mode) or the
// dispatcher's driver interface (bypass mode).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QvTestProgram.h"

namespace qv::qvtest {

// Whether a capability table offers a value: every row begins with its 32-bit value.
template <typename Row>
bool Offers(const std::vector<Row>& rows, uint32_t value) {
  return std::any_of(rows.begin(), rows.end(), [value](const Row& r) {
    uint32_t v;
    std::memcpy(&v, &r, sizeof v);
    return v == value;
  });
}

// The text of a capability row in UTF-8: the libraries write Latin-1 ("\xB1" for the plus-minus
// sign), NUL-terminated or filling the field.
std::string RowText(const char (&text)[32]);

class SystemCalls {
 public:
  explicit SystemCalls(Program& program) : program_(program) {}

  bool ApiMode() const { return !program_.State().options.bypass; }

  // A capability of the configuration being edited: with buffer null only *size is answered.
  QV_STATUS Caps(uint32_t id, void* buffer, uint32_t* size);
  // A capability of one 32-bit word.
  QV_STATUS Word(uint32_t id, uint32_t& value);
  // The bytes a capability table has (0 when the system has no such table).
  uint32_t TableBytes(uint32_t id);
  // A capability table's rows; none when the system has no such table.
  template <typename Row>
  std::vector<Row> Table(uint32_t id) {
    std::vector<Row> rows(TableBytes(id) / sizeof(Row));
    uint32_t bytes = static_cast<uint32_t>(rows.size() * sizeof(Row));
    if (rows.empty() || Caps(id, rows.data(), &bytes) < 0) return {};
    rows.resize(std::min<size_t>(rows.size(), bytes / sizeof(Row)));
    return rows;
  }

  // A driver parameter record.
  QV_STATUS GetParam(uint32_t id, void* record);
  QV_STATUS SetParam(uint32_t id, void* record);

  // API mode: into the API's configuration being edited, and its commit.
  QV_STATUS SendAcquisition();
  QV_STATUS SendChannel(QVCHANNELCONFIG& row);
  QV_STATUS Commit();

 private:
  Program& program_;
};

}  // namespace qv::qvtest
