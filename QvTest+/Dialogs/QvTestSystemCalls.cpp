/*
 * Routes the dialogs' capability and parameter calls to the API or, in bypass mode, to the driver,
 * choosing by ApiMode at every call. Word and TableBytes both go through Caps, the latter with a
 * null buffer to learn a size. SendAcquisition, SendChannel and Commit use the API's system handle
 * without looking at the mode, so callers must test ApiMode first.
 */
#include "QvTestSystemCalls.h"

namespace qv::qvtest {

namespace {

// A capability table larger than this is not believed.
constexpr uint32_t kMaxTableBytes = 1u << 16;

}  // namespace

std::string RowText(const char (&text)[32]) {
  std::string out;
  for (size_t i = 0; i < sizeof text && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes from 0x80 up take two UTF-8 bytes: 0xB1 gives 0xC0 | 2 = 0xC2, then 0x80 |
      // 0x31 = 0xB1.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

QV_STATUS SystemCalls::Caps(uint32_t id, void* buffer, uint32_t* size) {
  ProgramState& s = program_.State();
  Hardware& hw = program_.Hw();
  return ApiMode() ? hw.QvGetSystemCaps(s.systemHandle, id, buffer, size)
                   : hw.QvDrvGetAcquisitionSystemCaps(s.driverHandle, id, &s.descriptor, buffer, size);
}

QV_STATUS SystemCalls::Word(uint32_t id, uint32_t& value) {
  uint32_t size = sizeof value;
  return Caps(id, &value, &size);
}

uint32_t SystemCalls::TableBytes(uint32_t id) {
  uint32_t size = 0;
  // A failed query and an oversized answer both read as no table, so Table never allocates more
  // than 64 KiB on a reported size.
  if (Caps(id, nullptr, &size) < 0 || size > kMaxTableBytes) return 0;
  return size;
}

QV_STATUS SystemCalls::GetParam(uint32_t id, void* record) {
  ProgramState& s = program_.State();
  Hardware& hw = program_.Hw();
  return ApiMode() ? hw.QvGet(s.systemHandle, 0, id, record) : hw.QvDrvGetParams(s.driverHandle, id, record);
}

QV_STATUS SystemCalls::SetParam(uint32_t id, void* record) {
  ProgramState& s = program_.State();
  Hardware& hw = program_.Hw();
  return ApiMode() ? hw.QvSet(s.systemHandle, id, record) : hw.QvDrvSetParams(s.driverHandle, id, record);
}

QV_STATUS SystemCalls::SendAcquisition() {
  ProgramState& s = program_.State();
  return program_.Hw().QvSet(s.systemHandle, QV_INDEX_ACQUISITION, &s.acquisition);
}

QV_STATUS SystemCalls::SendChannel(QVCHANNELCONFIG& row) {
  return program_.Hw().QvSet(program_.State().systemHandle, QV_INDEX_CHANNEL, &row);
}

QV_STATUS SystemCalls::Commit() { return program_.Hw().QvDo(program_.State().systemHandle, QV_ACTION_COMMIT); }

}  // namespace qv::qvtest
