/*
 * Decides whether a caller's parameter record can be used, by testing that its memory is
 * accessible and that its size words match, and takes private copies of whole configurations.
 * CheckParam finds the rule for an id in the given table and either checks the bytes itself or
 * passes the record to CheckParamRecord, which knows the layouts by id. A system configuration
 * goes through ConfigCopy::Take, which copies its acquisition, channel and trigger parts.
 * ConfigImage lays such a copy out again as one descriptor with count-and-rows arrays, and Into
 * reads the result back. Store writes through the pointers that Take saved, so a successful Take
 * must come first.
 */
#include "QvRecordCheck.h"

#include <algorithm>
#include <cstring>

#include "QvDriverIoctl.h"
#include "QvMemory.h"

namespace qv::hwlib {
namespace {

// Lengths arrive as 64 bits; where size_t is narrower, a larger one is refused here instead of
// being cut down to a small length that would pass.
bool Accessible(const void* record, uint64_t length, Access access) {
  if (length > SIZE_MAX) return false;
  return access == Access::Read ? os::IsReadable(record, length)
                                : os::IsWritable(const_cast<void*>(record), length);
}

// Copies the bytes because the offset need not be aligned for a uint32_t. The caller must have
// checked that the four bytes are accessible.
uint32_t Word(const void* record, uint64_t offset) {
  uint32_t word;
  std::memcpy(&word, static_cast<const uint8_t*>(record) + offset, sizeof word);
  return word;
}

// `length` accessible bytes; with sized, the size word must be `length`.
QV_STATUS CheckBytes(const void* record, uint32_t length, bool sized, Access access) {
  // Access is tested before the size word is read, so a bad pointer gives QV_E_INVALID_POINTER and
  // never reaches Word.
  if (!Accessible(record, length, access)) return QV_E_INVALID_POINTER;
  return !sized || Word(record, 0) == length ? QV_STATUS_SUCCESS : QV_E_STRUCT_SIZE;
}

// An array: a uint32 count and that many rows of rowSize bytes, each beginning with its size word.
QV_STATUS CheckArray(const void* record, uint32_t rowSize, Access access) {
  // The count must be readable even when write access is asked for, since it determines how many
  // bytes to test.
  if (!os::IsReadable(record, sizeof(uint32_t))) return QV_E_INVALID_POINTER;
  const uint32_t count = Word(record, 0);
  // The product is formed in 64 bits, so a huge count cannot wrap to a small length. A count of 0
  // needs only the count itself to be accessible.
  if (!Accessible(record, sizeof count + uint64_t{count} * rowSize, access)) return QV_E_INVALID_POINTER;
  for (uint32_t row = 0; row < count; ++row) {
    // Rows follow the count without padding: with 24-byte rows, the size word of row 2 is at 4 +
    // 48 = 52.
    if (Word(record, sizeof count + uint64_t{row} * rowSize) != rowSize) return QV_E_STRUCT_SIZE;
  }
  return QV_STATUS_SUCCESS;
}

}  // namespace

QV_STATUS CheckParamRecord(uint32_t paramId, const void* record, Access access) {
  switch (paramId) {
    case QV_INDEX_BOARDS_INFO:
      return CheckArray(record, sizeof(QVBOARDINFO), access);
    case QV_PARAM_SYSTEM_CONFIG:
      // The temporary copy is dropped at once; only the status of the full check, nested arrays
      // included, is kept.
      return ConfigCopy().Take(record, access);
    case QV_PARAM_CHANNELS:
      return CheckArray(record, sizeof(QVCHANNELCONFIG), access);
    case QV_PARAM_TRIGGERS:
      return CheckArray(record, sizeof(QVTRIGGERCONFIG), access);
    case QV_PARAM_ACQUISITION:
      return CheckBytes(record, sizeof(QVACQUISITIONCONFIG), true, access);
    case 8:  // FIR configuration
    case 26:
      return CheckBytes(record, 56, true, access);
    case 9:
    case 32:  // delay line
      return CheckBytes(record, 8, false, access);
    case 13:  // envelope configuration
      return CheckBytes(record, 20, true, access);
    case 14:
    case 27:  // DAC word
      return CheckBytes(record, 12, true, access);
    case QV_PARAM_FFT_INFO:
      return CheckBytes(record, sizeof(QVFFT_INFO), true, access);
    case 16: {  // FFT table: a uint16 count of uint16 words
      if (!os::IsReadable(record, sizeof(uint16_t))) return QV_E_INVALID_POINTER;
      uint16_t count;
      std::memcpy(&count, record, sizeof count);
      // The count's own two bytes are included: 3 words need 8 bytes, and the largest count,
      // 65535, needs 131072.
      return Accessible(record, 2u * count + 2u, access) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case 22:
    case 23:  // nvRAM image
      return CheckBytes(record, 128, false, access);
    case 29:
    case 30:  // flash read and write
      return CheckBytes(record, sizeof(QVDRV_FLASH_REQUEST), true, access);
    case 33:
    case 47:  // calibration mode
      return CheckBytes(record, 16, true, access);
    case 38:
    case 39:
    case 43:  // trigger-address, level and gain adjustments
      return CheckBytes(record, 8, true, access);
    case 41:
    case 42:  // on-board processor parameter block
      return CheckBytes(record, 36, false, access);
    case QV_PARAM_BOARD_PARAMS:
      return CheckBytes(record, sizeof(QVBOARD_PARAMS), true, access);
    case 20:
    case 21:
    case 28:
    case 31:
    case 44:
    case 45:
    case 46:
    case 50:
      // These ids are accepted without touching the record, so even a null pointer passes.
      return QV_STATUS_SUCCESS;
    default:
      return QV_E_INVALID_REQUEST;
  }
}

QV_STATUS CheckParam(std::span<const ParamRule> rules, uint32_t paramId, const void* record, Access access,
                     const ParamRule** rule) {
  // The first matching row wins if an id is listed twice. *rule is set before the record is
  // checked, so it is filled even when the check fails, but left alone for an unlisted id.
  const auto found = std::find_if(rules.begin(), rules.end(), [&](const ParamRule& entry) { return entry.id == paramId; });
  if (found == rules.end()) return QV_E_PARAMETER_ID;
  *rule = &*found;
  switch (found->check) {
    case ParamCheck::Record:
      return CheckParamRecord(paramId, record, access);
    case ParamCheck::Bytes:
      return CheckBytes(record, found->length, false, access);
    case ParamCheck::SizedBytes:
    case ParamCheck::SizedBlock:
      return CheckBytes(record, found->length, true, access);
    case ParamCheck::FlashBlock: {
      // The record is read for its buffer, which the driver reads (set) or fills (get).
      const QV_STATUS status = CheckBytes(record, sizeof(QVDRV_FLASH_REQUEST), true, Access::Read);
      if (status != QV_STATUS_SUCCESS) return status;
      QVDRV_FLASH_REQUEST request;
      std::memcpy(&request, record, sizeof request);
      // The rule's length measures the buffer here, not the record. The requested access applies
      // to the buffer, while the record itself need only be readable.
      return Accessible(request.Buffer, found->length, access) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case ParamCheck::BufferRecord: {
      const QV_STATUS status = CheckBytes(record, sizeof(QVDRV_BUFFER_RECORD), true, Access::Read);
      if (status != QV_STATUS_SUCCESS) return status;
      QVDRV_BUFFER_RECORD request;
      std::memcpy(&request, record, sizeof request);
      // Unlike the flash block, the length comes from the record; pointer and length are taken
      // from the same local copy.
      return Accessible(request.Buffer, request.Length, access) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    }
    case ParamCheck::BoardCaps:
      return Accessible(record, sizeof(QVBOARD_CAPS), access) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    case ParamCheck::Unchecked:
      return QV_STATUS_SUCCESS;
  }
  return QV_E_INVALID_REQUEST;
}

namespace {

// A caller's array of rows after a uint32 count: the count read once, the rows it covers
// accessible, copied, and each beginning with its size word.
template <class Row>
QV_STATUS TakeArray(const void* record, Access access, uint32_t* count, std::vector<Row>* rows) {
  if (!os::IsReadable(record, sizeof *count)) return QV_E_INVALID_POINTER;
  std::memcpy(count, record, sizeof *count);
  if (!Accessible(record, sizeof *count + uint64_t{*count} * sizeof(Row), access)) return QV_E_INVALID_POINTER;
  // Memory is allocated only after the caller's rows proved accessible, so an absurd count fails
  // before it can cause a large allocation.
  rows->resize(*count);
  // copy_n, not memcpy: an empty list has no storage to name.
  std::copy_n(reinterpret_cast<const uint8_t*>(record) + sizeof *count, rows->size() * sizeof(Row),
              reinterpret_cast<uint8_t*>(rows->data()));
  // The size words are tested in the copy, so what was checked is what later code uses. An empty
  // list passes.
  const bool sized = std::all_of(rows->begin(), rows->end(), [](const Row& row) { return row.Size == sizeof row; });
  return sized ? QV_STATUS_SUCCESS : QV_E_STRUCT_SIZE;
}

}  // namespace

QV_STATUS ConfigCopy::Take(const void* record, Access access) {
  // The descriptor need only be readable even for write access, because Store writes to the three
  // parts it points to and not to the descriptor.
  if (!os::IsReadable(record, sizeof config_)) return QV_E_INVALID_POINTER;
  std::memcpy(&config_, record, sizeof config_);
  if (config_.Size != sizeof config_) return QV_E_STRUCT_SIZE;
  if (!config_.Acquisition || !config_.Channels || !config_.Triggers) return QV_E_NULL_POINTER;
  if (!Accessible(config_.Acquisition, sizeof acquisition, access)) return QV_E_INVALID_POINTER;
  std::memcpy(&acquisition, config_.Acquisition, sizeof acquisition);
  if (acquisition.Size != sizeof acquisition) return QV_E_STRUCT_SIZE;
  const QV_STATUS status = TakeArray(config_.Channels, access, &channelCount, &channels);
  // Triggers are taken only once the channels have passed. After any failure the copy may be
  // partly filled and must not be used or stored.
  return status == QV_STATUS_SUCCESS ? TakeArray(config_.Triggers, access, &triggerCount, &triggers) : status;
}

// Needs an earlier Take with write access. The rows written follow the vectors' sizes, not the
// counts, so rows past a lowered count are written back too; the vectors must not have grown since
// Take checked the caller's arrays.
void ConfigCopy::Store() const {
  std::memcpy(config_.Acquisition, &acquisition, sizeof acquisition);
  std::memcpy(config_.Channels, &channelCount, sizeof channelCount);
  std::memcpy(config_.Triggers, &triggerCount, sizeof triggerCount);
  std::copy_n(channels.data(), channels.size(), config_.Channels->Channels);
  std::copy_n(triggers.data(), triggers.size(), config_.Triggers->Triggers);
}

namespace {

// An array's image: the count, then the rows.
template <class Row>
std::vector<uint8_t> ArrayImage(uint32_t count, const std::vector<Row>& rows) {
  // The count is stored as given while the space follows the vector, so an empty list still yields
  // a four-byte image.
  std::vector<uint8_t> image(sizeof count + rows.size() * sizeof(Row));
  std::memcpy(image.data(), &count, sizeof count);
  std::copy_n(reinterpret_cast<const uint8_t*>(rows.data()), rows.size() * sizeof(Row), image.data() + sizeof count);
  return image;
}

// Reads back an image made from the same number of rows; the vector keeps its size. A returned
// count above that size is cut to it: 5 written over an image of 2 rows becomes 2.
template <class Row>
void FromImage(const std::vector<uint8_t>& image, uint32_t* count, std::vector<Row>* rows) {
  uint32_t written;
  std::memcpy(&written, image.data(), sizeof written);
  *count = static_cast<uint32_t>(std::min<size_t>(written, rows->size()));
  // Every row is copied back, including those beyond the returned count.
  std::copy_n(image.data() + sizeof written, rows->size() * sizeof(Row), reinterpret_cast<uint8_t*>(rows->data()));
}

}  // namespace

// The descriptor points into this object's own members, so it is good only while the object lives
// and its vectors keep their storage.
ConfigImage::ConfigImage(const ConfigCopy& copy)
    : acquisition_(copy.acquisition),
      channels_(ArrayImage(copy.channelCount, copy.channels)),
      triggers_(ArrayImage(copy.triggerCount, copy.triggers)) {
  descriptor_.Size = sizeof descriptor_;
  descriptor_.Acquisition = &acquisition_;
  descriptor_.Channels = reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(channels_.data());
  descriptor_.Triggers = reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(triggers_.data());
}

// The target must have as many channel and trigger rows as the copy this image was built from,
// since FromImage sizes its reads by the target's vectors.
void ConfigImage::Into(ConfigCopy& copy) const {
  copy.acquisition = acquisition_;
  FromImage(channels_, &copy.channelCount, &copy.channels);
  FromImage(triggers_, &copy.triggerCount, &copy.triggers);
}

const QVCHANNELCONFIG* ConfigCopy::Channel(uint32_t index) const {
  // The count and the vector can differ, so the smaller one bounds the search. The first row with
  // the index wins, and the returned pointer is valid only until the vector is resized.
  const uint32_t listed = std::min<uint32_t>(channelCount, static_cast<uint32_t>(channels.size()));
  for (uint32_t row = 0; row < listed; ++row) {
    if (channels[row].ChannelIndex == index) return &channels[row];
  }
  return nullptr;
}

}  // namespace qv::hwlib
