// The configuration and transfer requests of a system with each field at the ends of its type, as a
// careless or hostile program sends them: every 32-bit and 64-bit field of the acquisition record
// (committed alone and in a whole configuration, checked, then an acquisition started and aborted
// on it), of a channel row and of a trigger row (alone and in a whole configuration), the counts
// of their arrays, the set request's value word, and the transfer request's channel, mode,
// segment, start and length after an acquisition. Values: 0, 1, -1, the ends of the signed and
// unsigned 32-bit types, and for 64-bit fields the ends of the 64-bit type and 2^62. Every request
// answers (a status, or a refusal of the request), the system answers after each field, and a
// good configuration commits at the end. Sent through the kernel host built with the sanitizers,
// the first out-of-bounds access or undefined operation stops the host, which the next request
// then reports with the field that reached it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ExtremeFields.h"
#include "QvDriverIoctl.h"
#include "QvError.h"

namespace qv::kdrv::test {

// One handle of a system's master device: sends a request, true when the driver completed it
// with success.
using RawRequest = std::function<bool(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength)>;

// The system's answers to hostile records. good: an acquisition record the system commits with 1
// (its channel and trigger rows are read back from the system); older: the system's check is the
// older generation's geometry request, not the validation.
inline void ExpectExtremeRecordsRefusedOrTaken(const RawRequest& request, const QVACQUISITIONCONFIG& good, bool older) {
  const auto status = [&](uint32_t code, const void* in, uint32_t inLength) {
    int32_t s = 0x7FFFFFFF;
    if (!request(code, in, inLength, &s, sizeof s)) return int32_t{0x7FFFFFFF};
    return s;
  };
  const auto params = [&](uint32_t code, uint32_t id, void* record, uint64_t value = 0) {
    QVDRV_PARAMS_REQUEST p{id, 0, record, value};
    return status(code, &p, sizeof p);
  };
  const auto answered = [](int32_t s) { return s == QV_STATUS_SUCCESS || s == QV_STATUS_COERCED || s < 0; };
  QVSYSTEMINFO info{};
  ASSERT_TRUE(request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  const uint32_t channelCount = info.ChannelCount, triggerCount = info.TriggerEngineCount;
  ASSERT_GT(channelCount, 0u);
  // The system's rows, read back.
  std::vector<uint8_t> channels(QV_CHANNEL_ARRAY_BYTES(channelCount) + 256), triggers(QV_TRIGGER_ARRAY_BYTES(triggerCount) + 256);
  std::memcpy(channels.data(), &channelCount, 4);
  for (uint32_t i = 0; i < channelCount; ++i) {
    const QVCHANNELCONFIG row{sizeof(QVCHANNELCONFIG), i + 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(channels.data() + 4 + i * sizeof row, &row, sizeof row);
  }
  std::memcpy(triggers.data(), &triggerCount, 4);
  for (uint32_t i = 0; i < triggerCount; ++i) {
    const QVTRIGGERCONFIG row{sizeof(QVTRIGGERCONFIG), i + 1, 0, 0, 0, 0, 0, 0, {}};
    std::memcpy(triggers.data() + 4 + i * sizeof row, &row, sizeof row);
  }
  ASSERT_EQ(params(IOCTL_QV_GET_PARAMS, QV_PARAM_CHANNELS, channels.data()), QV_STATUS_SUCCESS);
  if (triggerCount) {
    ASSERT_EQ(params(IOCTL_QV_GET_PARAMS, QV_PARAM_TRIGGERS, triggers.data()), QV_STATUS_SUCCESS);
  }
  const std::vector<uint8_t> goodChannels = channels, goodTriggers = triggers;
  QVACQUISITIONCONFIG acquisition = good;
  QVSYSTEMCONFIG whole{sizeof(QVSYSTEMCONFIG), 0, &acquisition, reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(channels.data()),
                       reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(triggers.data())};
  const auto restore = [&] {
    acquisition = good;
    channels = goodChannels;
    triggers = goodTriggers;
    whole.Channels = reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(channels.data());
    whole.Triggers = reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(triggers.data());
  };
  // The system answers: the host lives.
  const auto expectAlive = [&](const std::string& after) {
    QVSYSTEMINFO again{};
    return request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &again, sizeof again) ? testing::AssertionSuccess()
                                                                                 : testing::AssertionFailure() << "no answer after " << after;
  };
  const auto check = [&] {
    if (older) {
      QVDRV_CONFIG_CHECK_OUT out{};
      request(IOCTL_QV_CHECK_ACQUISITION_CONFIG, &acquisition, sizeof acquisition, &out, sizeof out);
      return;
    }
    for (const int32_t coerce : {0, 1}) {
      QVACQUISITIONCONFIG kept = acquisition;
      QVDRV_VALIDATE_REQUEST v{coerce, 0, &whole};
      EXPECT_TRUE(answered(status(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &v, sizeof v)));
      acquisition = kept;
    }
  };
  // An acquisition on what was committed: started, forced, looked at, aborted.
  const auto acquire = [&] {
    request(IOCTL_QV_START_ACQUISITION, nullptr, 0, nullptr, 0);
    request(IOCTL_QV_FORCE_TRIGGER, nullptr, 0, nullptr, 0);
    uint32_t state = 0;
    request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state);
    request(IOCTL_QV_ABORT, nullptr, 0, nullptr, 0);
  };

  for (const RecordField& field : kAcquisitionFields) {
    for (const int64_t value : ExtremeValuesOf(field.width)) {
      const std::string what = std::string("acquisition ") + field.name + " " + std::to_string(value);
      SCOPED_TRACE(what);
      restore();
      PutField(&acquisition, field, value);
      QVACQUISITIONCONFIG alone = acquisition;
      const int32_t committed = params(IOCTL_QV_SET_PARAMS, QV_PARAM_ACQUISITION, &alone);
      EXPECT_TRUE(answered(committed)) << committed;
      if (committed == QV_STATUS_SUCCESS) acquire();
      EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole)));
      check();
      ASSERT_TRUE(expectAlive(what));
    }
  }
  // The set request's value word (the hold-off or arm delay of a commit).
  for (const uint64_t value : {uint64_t{UINT32_MAX}, uint64_t{1} << 32, uint64_t{INT64_MAX}, uint64_t{1} << 63, UINT64_MAX}) {
    const std::string what = "value word " + std::to_string(value);
    SCOPED_TRACE(what);
    restore();
    QVACQUISITIONCONFIG alone = acquisition;
    const int32_t committed = params(IOCTL_QV_SET_PARAMS, QV_PARAM_ACQUISITION, &alone, value);
    EXPECT_TRUE(answered(committed)) << committed;
    if (committed == QV_STATUS_SUCCESS) acquire();
    EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole, value)));
    ASSERT_TRUE(expectAlive(what));
  }

  // Rows: each field of the first and the last row, in its array alone and in a whole configuration.
  const auto rows = [&](const char* record, uint32_t id, std::vector<uint8_t>& array, uint32_t count, uint32_t rowBytes) {
    for (uint32_t row : {0u, count - 1}) {
      for (uint32_t offset = 0; offset < rowBytes; offset += 4) {
        for (const int64_t value : ExtremeValuesOf(4)) {
          const std::string what = std::string(record) + " row " + std::to_string(row + 1) + " word at " + std::to_string(offset) +
                                   " " + std::to_string(value);
          SCOPED_TRACE(what);
          restore();
          const RecordField field{record, 4 + row * rowBytes + offset, 4};
          PutField(array.data(), field, value);
          std::vector<uint8_t> alone = array;
          EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, id, alone.data())));
          EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole)));
          ASSERT_TRUE(expectAlive(what));
        }
      }
      if (count == 1) break;
    }
    // The array's count.
    for (const int64_t value : {int64_t{0}, int64_t{count} + 1, int64_t{0x7FFFFFFF}, int64_t{0xFFFFFFFF}}) {
      const std::string what = std::string(record) + " count " + std::to_string(value);
      SCOPED_TRACE(what);
      restore();
      PutField(array.data(), {record, 0, 4}, value);
      std::vector<uint8_t> alone = array;
      EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, id, alone.data())));
      EXPECT_TRUE(answered(params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole)));
      ASSERT_TRUE(expectAlive(what));
    }
  };
  rows("channel", QV_PARAM_CHANNELS, channels, channelCount, sizeof(QVCHANNELCONFIG));
  if (testing::Test::HasFatalFailure()) return;
  if (triggerCount) rows("trigger", QV_PARAM_TRIGGERS, triggers, triggerCount, sizeof(QVTRIGGERCONFIG));
  if (testing::Test::HasFatalFailure()) return;

  // Transfers after an acquisition of the good configuration, and of one whose window begins
  // after the trigger (a trigger delay of a segment), whole and as a first or middle chunk.
  constexpr uint32_t kBufferBytes = 1 << 16;
  std::vector<uint8_t> buffer(kBufferBytes);
  const auto transfer = [&](const std::function<void(QVDRV_TRANSFER_REQUEST&)>& edit) {
    OUT_PARAMS_TRANSFERDATA result{};
    int32_t transferStatus = 0x7FFFFFFF;
    QVDRV_TRANSFER_REQUEST t{};
    t.FirstChunk = t.FirstChunkToo = t.LastChunk = 1;
    t.Channel = 1;
    t.Segment = 1;
    t.Length = 4096;
    t.Buffer = buffer.data();
    t.Result = &result;
    t.Status = &transferStatus;
    edit(t);
    request(IOCTL_QV_TRANSFER_DATA, &t, sizeof t, buffer.data(), kBufferBytes);
    EXPECT_TRUE(transferStatus == 0x7FFFFFFF || answered(transferStatus)) << transferStatus;
  };
  for (const int64_t delay : {int64_t{0}, good.SegmentSize}) {
    restore();
    acquisition.TriggerDelay = delay;
    const int32_t committed = params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole);
    if (delay) {
      if (committed != QV_STATUS_SUCCESS) continue;  // a family without trigger delays
    } else {
      ASSERT_EQ(committed, QV_STATUS_SUCCESS);
    }
    request(IOCTL_QV_START_ACQUISITION, nullptr, 0, nullptr, 0);
    request(IOCTL_QV_FORCE_TRIGGER, nullptr, 0, nullptr, 0);
    for (int polls = 0; polls < 2000; ++polls) {
      uint32_t state = 9;
      request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state);
      if (state == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const uint8_t processing : {0, 1}) {
      for (const uint8_t last : {1, 0}) {
        for (const int64_t value : ExtremeValuesOf(8)) {
          for (const char* name : {"start", "length", "start and length", "channel", "segment", "mode"}) {
            const std::string field = name;
            const std::string what = "transfer after a delay of " + std::to_string(delay) + (processing ? " of results" : "") +
                                     (last ? "" : " as a chunk") + ", " + field + " " + std::to_string(value);
            SCOPED_TRACE(what);
            transfer([&](QVDRV_TRANSFER_REQUEST& t) {
              t.ProcessingResult = processing;
              t.LastChunk = last;
              if (field.rfind("start", 0) == 0) t.StartAddress = value;
              if (field == "length" || field == "start and length") t.Length = value;
              if (field == "channel") t.Channel = static_cast<uint16_t>(value);
              if (field == "segment") t.Segment = static_cast<uint32_t>(value);
              if (field == "mode") t.Mode = static_cast<uint32_t>(value);
            });
            ASSERT_TRUE(expectAlive(what));
          }
        }
      }
    }
  }
  for (const uint16_t channel : {uint16_t{0}, uint16_t{0x7FFF}, uint16_t{0xFFFF}}) {
    QVDRV_ASYNC_TRANSFER_RESULT out{};
    request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &out, sizeof out);
  }
  ASSERT_TRUE(expectAlive("the transfers"));

  restore();
  const int32_t final = params(IOCTL_QV_SET_PARAMS, QV_PARAM_SYSTEM_CONFIG, &whole);
  EXPECT_TRUE(final == QV_STATUS_SUCCESS || final == QV_STATUS_COERCED) << "a good configuration afterwards: " << final;
}

}  // namespace qv::kdrv::test
