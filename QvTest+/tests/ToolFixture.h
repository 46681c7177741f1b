// The program with its tools over the fake hardware. The tools' driver parameters are answered
// and recorded here with the exact bytes of their records, and transfers keep within the record
// as a driver keeps them (a piece ends at the record's end; a start beyond it is -17).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProgramFixture.h"
#include "QvTestSupport.h"
#include "QvTestToolRecords.h"
#include "QvTestToolSet.h"
#include "ScriptedDialogHost.h"

namespace qv::qvtest::test {

// The bytes of the record a tool passes with a parameter (0: none).
inline size_t ToolRecordBytes(uint32_t id, const void* record) {
  if (!record) return 0;
  switch (id) {
    case QV_PARAM_FIR_CONFIG: return sizeof(FirRecord);
    case QV_PARAM_ENVELOPE_CONFIG: return sizeof(EnvelopeRecord);
    case QV_PARAM_HISTOGRAM: return sizeof(HistogramRecord);
    case QV_PARAM_FFT_INFO: return sizeof(QVFFT_INFO);
    case QV_PARAM_FFT_TABLE: return 2 + 2 * size_t{*static_cast<const uint16_t*>(record)};
    case QV_PARAM_SEND_DAC: return sizeof(SendDacRecord);
    case QV_PARAM_SELF_TEST_MODE: return 2;
    case QV_PARAM_DELAY_LINE: return sizeof(DelayLineRecord);
    case QV_TRIGADDR_OFFSET_ADJUST:
    case QV_TRIGLEVEL_ADJUST:
    case QV_TRIGGAIN_ADJUST: return 8;
    case QV_PARAM_VERSION_INFO: return sizeof(QVVERSION_INFO);
    case QV_PARAM_CALIB_MODE: return sizeof(CalibModeRecord);
    default: return 4;  // 36 and the API's word for the parameters without a record
  }
}

inline bool IsToolParam(uint32_t id) {
  static const std::set<uint32_t> ids = {8, 13, 14, 15, 16, 27, 31, 32, 36, 38, 39, 40, 43, 45, 47, 53, 54, 55};
  return ids.contains(id);
}

template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

class ToolHardware {
 public:
  struct Sent {
    uint32_t id;
    std::vector<uint8_t> bytes;
    bool operator==(const Sent&) const = default;
    friend void PrintTo(const Sent& sent, std::ostream* out) {
      *out << "param " << sent.id << ":";
      for (uint8_t b : sent.bytes) *out << ' ' << static_cast<int>(b);
    }
  };

  // The next answers of parameter writes and reads by id (none left: success).
  std::map<uint32_t, std::deque<QV_STATUS>> setResults, getResults;
  // What a successful read of an id writes over the caller's record.
  std::map<uint32_t, std::vector<uint8_t>> reads;
  // Samples one transfer into a buffer delivers at most.
  int64_t pieceLimit = std::numeric_limits<int64_t>::max();
  // Answers a transfer in place of the model (writing the result itself), or nullopt.
  std::function<std::optional<QV_STATUS>(const IN_PARAMS_TRANSFERDATA&, OUT_PARAMS_TRANSFERDATA&)> transferHook;

  explicit ToolHardware(FakeHardware& fake) : fake_(fake) {
    Hardware& hw = fake.hardware();
    hw.QvSet = [this, set = hw.QvSet](QV_SYSTEM_HANDLE h, uint32_t index, const void* buffer) {
      return IsToolParam(index) ? Write("QvSet", h, index, buffer) : set(h, index, buffer);
    };
    hw.QvDrvSetParams = [this, set = hw.QvDrvSetParams](uint32_t h, uint32_t id, void* record) {
      return IsToolParam(id) ? Write("QvDrvSetParams", h, id, record) : set(h, id, record);
    };
    hw.QvGet = [this, get = hw.QvGet](QV_SYSTEM_HANDLE h, uint32_t index, uint32_t config, void* buffer) {
      return (index == 7 || index == 0) && IsToolParam(config) ? Read("QvGet", {h, index, config}, config, buffer)
                                                              : get(h, index, config, buffer);
    };
    hw.QvDrvGetParams = [this, get = hw.QvDrvGetParams](uint32_t h, uint32_t id, void* record) {
      return IsToolParam(id) ? Read("QvDrvGetParams", {h, id}, id, record) : get(h, id, record);
    };
    hw.QvTransfer = [this, transfer = hw.QvTransfer](QV_SYSTEM_HANDLE h, const IN_PARAMS_TRANSFERDATA* request,
                                                     OUT_PARAMS_TRANSFERDATA* result) {
      IN_PARAMS_TRANSFERDATA piece = *request;
      if (auto answer = Answer(piece, *result, "QvTransfer", h)) return *answer;
      return transfer(h, &piece, result);
    };
    hw.QvDrvTransferData = [this, transfer = hw.QvDrvTransferData](uint32_t h, IN_PARAMS_TRANSFERDATA request,
                                                                  OUT_PARAMS_TRANSFERDATA* result) {
      if (auto answer = Answer(request, *result, "QvDrvTransferData", h)) return *answer;
      return transfer(h, request, result);
    };
  }

  // The tool parameters written, in order.
  std::vector<Sent> Sets() const {
    std::vector<Sent> sent;
    for (const Call& call : fake_.calls) {
      if ((call.name == "QvSet" || call.name == "QvDrvSetParams") && IsToolParam(static_cast<uint32_t>(call.args[1]))) {
        sent.push_back({static_cast<uint32_t>(call.args[1]), call.bytes});
      }
    }
    return sent;
  }

 private:
  QV_STATUS Next(std::map<uint32_t, std::deque<QV_STATUS>>& results, uint32_t id) {
    auto& queue = results[id];
    if (queue.empty()) return QV_STATUS_SUCCESS;
    const QV_STATUS status = queue.front();
    queue.pop_front();
    return status;
  }

  QV_STATUS Write(const char* name, uint32_t handle, uint32_t id, const void* record) {
    const auto* p = static_cast<const uint8_t*>(record);
    fake_.calls.push_back({name, {handle, id}, std::vector<uint8_t>(p, p + ToolRecordBytes(id, record))});
    return Next(setResults, id);
  }

  QV_STATUS Read(const char* name, std::vector<int64_t> args, uint32_t id, void* record) {
    const QV_STATUS status = Next(getResults, id);
    if (status >= 0) {
      if (auto answer = reads.find(id); answer != reads.end()) {
        std::memcpy(record, answer->second.data(), answer->second.size());
      }
    }
    const auto* p = static_cast<const uint8_t*>(record);
    fake_.calls.push_back({name, std::move(args), std::vector<uint8_t>(p, p + ToolRecordBytes(id, record))});
    return status;
  }

  // The hook's answer, or the request kept within the record: -17 from its end on.
  std::optional<QV_STATUS> Answer(IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result,
                                  const char* name, uint32_t handle) {
    if (transferHook) {
      if (auto answer = transferHook(request, result)) {
        fake_.calls.push_back({name, {handle}, Bytes(request)});
        return answer;
      }
    }
    const QVACQUISITIONCONFIG& acq = fake_.systems[0].acquisition;
    const int64_t first = -std::max<int64_t>(acq.TriggerHoldoff, 0), end = acq.Depth;
    if (request.StartAddress >= end) {
      fake_.calls.push_back({name, {handle}, Bytes(request)});
      return QV_E_START_ADDRESS;
    }
    request.StartAddress = std::max(request.StartAddress, first);
    request.Length = std::min(request.Length, end - request.StartAddress);
    // A query without a buffer learns the whole record.
    if (request.Buffer) request.Length = std::min(request.Length, pieceLimit);
    return std::nullopt;
  }

  FakeHardware& fake_;
};

class ToolFixture : public ProgramFixture {
 protected:
  ToolSet& Tools(std::vector<FakeSystem> systems, const char* commandLine = "") {
    tools_.reset();
    hw_.reset();
    dialogs_.modeless.clear();  // the dialogs of the tools just ended
    Open(std::move(systems), commandLine);
    hw_ = std::make_unique<ToolHardware>(*fake_);
    tools_ = std::make_unique<ToolSet>(*program_, fake_->hardware(), ui_, dialogs_,
                                       [this](bool enabled, uint32_t count) { envelope_ = {enabled, count}; });
    return *tools_;
  }

  ScriptedDialogHost dialogs_;
  std::pair<bool, uint32_t> envelope_{};  // what the envelope tool gave the display
  std::unique_ptr<ToolHardware> hw_;
  std::unique_ptr<ToolSet> tools_;
};

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace qv::qvtest::test
