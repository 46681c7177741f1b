// QvGetErrorString, QvGetErrorStringA and QvGetErrorStringW: a status code's text into the
// caller's buffer, never past its end.
#include <algorithm>
#include <cstddef>
#include <string>

#include "QvApi.h"
#include "QvGuard.h"
#include "QvMessageTable.h"

namespace {

// Copies at most capacity - 1 characters and a NUL; a missing or empty buffer gets nothing.
// The texts are ASCII, so widening each byte is the conversion.
template <class Char>
QV_STATUS CopyStatusText(QV_STATUS code, Char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return QV_STATUS_SUCCESS;
  const std::string text = qv::api::StatusText(code);
  const size_t count = std::min(capacity - 1, text.size());
  std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), buffer,
                 [](char c) { return static_cast<Char>(static_cast<unsigned char>(c)); });
  buffer[count] = Char{};
  return QV_STATUS_SUCCESS;
}

size_t CharCapacity(int32_t size) { return size > 0 ? static_cast<size_t>(size) : 0; }

}  // namespace

QV_EXPORT QV_STATUS QvGetErrorString(QV_STATUS code, char* buffer, int32_t size) {
  return qv::Guard([&] { return CopyStatusText(code, buffer, CharCapacity(size)); });
}

QV_EXPORT QV_STATUS QvGetErrorStringA(QV_STATUS code, char* buffer, int32_t size) {
  return QvGetErrorString(code, buffer, size);
}

// size is in bytes; a wchar_t is 4 bytes here.
QV_EXPORT QV_STATUS QvGetErrorStringW(QV_STATUS code, wchar_t* buffer, uint32_t size) {
  return qv::Guard([&] { return CopyStatusText(code, buffer, size / sizeof(wchar_t)); });
}
