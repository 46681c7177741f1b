// A careless or hostile application: it opens the devices named on its command line and sends
// them I/O control requests picked at random, as fast as they are answered, for a given time:
// every code the drivers know, mostly with the lengths the drivers take, records whose fields lie
// at the ends of their types, addresses of its own memory and beyond it; a third of the time the
// steps of an acquisition on such a record; now and then it closes a device and opens it again
// (the driver's cleanup of its systems).
//
//   HostileClient <seed> <milliseconds> <device>...
//
// Output: "slow <code> <ms>" for each request answered after a second or more, then
// "hostile <requests> <longest ms> <code of the longest>" at the end.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ExtremeFields.h"
#include "QvArbor.h"
#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "QvHandle.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::kdrv::test::ExtremeValuesOf;
using qv::kdrv::test::kAcquisitionFields;
using qv::kdrv::test::PutField;

// What a request is sent with: its input and the length of its output.
struct Request {
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t outLength;
};

// The codes with the lengths the drivers take (input, output).
struct Code {
  uint32_t code, in, out;
};
const Code kCodes[] = {
    {IOCTL_QV_GET_SYSTEM_COUNT, 2, sizeof(QVDRV_SYSTEM_COUNT_OUT)},
    {IOCTL_QV_GET_SYSTEM_LIST, 0, QVDRV_SYSTEM_LIST_ROWS * sizeof(QVDRV_SYSTEM_LIST_ROW)},
    {IOCTL_QV_GET_SYSTEM_INFO, 0, sizeof(QVSYSTEMINFO)},
    {IOCTL_QV_SYSTEM_CLEANUP, 4, 0},
    {IOCTL_QV_GET_BOARDS_INFO, 4 + 2 * sizeof(QVBOARDINFO), 4 + 2 * sizeof(QVBOARDINFO)},
    {IOCTL_QV_GET_PARAMS, sizeof(QVDRV_PARAMS_REQUEST), 4},
    {IOCTL_QV_SET_PARAMS, sizeof(QVDRV_PARAMS_REQUEST), 4},
    {IOCTL_QV_GET_ACQUISITION_STATUS, 0, 4},
    {IOCTL_QV_START_ACQUISITION, 0, 0},
    {IOCTL_QV_ABORT, 0, 0},
    {IOCTL_QV_FORCE_TRIGGER, 0, 0},
    {IOCTL_QV_REGISTER_EVENT, sizeof(QVDRV_EVENT_REGISTRATION), 4},
    {IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, 2, sizeof(QVDRV_ASYNC_TRANSFER_RESULT)},
    {IOCTL_QV_TRANSFER_DATA, sizeof(QVDRV_TRANSFER_REQUEST), 1 << 16},
    {IOCTL_QV_CHECK_ACQUISITION_CONFIG, sizeof(QVACQUISITIONCONFIG), sizeof(QVDRV_CONFIG_CHECK_OUT)},
    {IOCTL_QV_SYSTEM_INIT, 4, 4},
    {IOCTL_QV_RESET_SYSTEM, 0, 4},
    {IOCTL_QV_REGISTER_STREAM_BUFFERS, sizeof(QVDRV_STREAM_BUFFERS_REQUEST), 4},
    {IOCTL_QV_RELEASE_STREAM_BUFFERS, 1, 0},
    {IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, sizeof(QVDRV_VALIDATE_REQUEST), 4},
    {IOCTL_QV_AUTO_FIRMWARE_UPDATE, 0, 4},
    {IOCTL_QV_STREAM_START, sizeof(QVDRV_STREAM_START_REQUEST), 4},
    {IOCTL_QV_STREAM_STOP, 0, 4},
    {IOCTL_QV_STREAM_READ, sizeof(QVDRV_STREAM_READ_INPUT), 1 << 16},
    {IOCTL_QV_STREAM_ACKNOWLEDGE, 0, 4},
    {IOCTL_QV_REGISTER_RESULT_RING, sizeof(QVDRV_RESULT_RING_REQUEST), 4},
    {IOCTL_QV_RELEASE_RESULT_RING, 0, 4},
    {IOCTL_QV_ADVANCE_RESULT_RING, 0, 4},
    {IOCTL_QV_GET_CAPTURE_GEOMETRY, sizeof(QVDRV_CAPTURE_GEOMETRY), sizeof(QVDRV_CAPTURE_GEOMETRY)},
    {IOCTL_QV_CALIBRATE, 0, 4},
};

class Hostile {
 public:
  Hostile(uint64_t seed, std::vector<std::string> devices)
      : random_(seed), devices_(std::move(devices)), handles_(devices_.size(), INVALID_HANDLE_VALUE),
        memory_(1 << 16), output_(1 << 16) {
    event_ = qv::os::CreateEvent(true, false);
  }
  ~Hostile() {
    for (HANDLE& handle : handles_) Close(handle);
    if (event_) qv::os::CloseHandle(event_);
  }

  // Sends the next request: one of an acquisition on a device (take its system, commit a record
  // with fields at the ends of their types, start, force the trigger, look, transfer, abort, in
  // that order with steps left out), or one request picked at random; its code.
  uint32_t SendOne() {
    if (plan_.empty()) {
      device_ = Pick(devices_.size());
      planned_ = Pick(3) == 0;
      if (planned_) {
        for (const uint32_t code : {IOCTL_QV_SYSTEM_INIT, IOCTL_QV_SET_PARAMS, IOCTL_QV_START_ACQUISITION,
                                    IOCTL_QV_FORCE_TRIGGER, IOCTL_QV_GET_ACQUISITION_STATUS, IOCTL_QV_TRANSFER_DATA,
                                    IOCTL_QV_ABORT}) {
          if (code == IOCTL_QV_SET_PARAMS || code == IOCTL_QV_START_ACQUISITION || Pick(2) == 0) plan_.push_back(code);
        }
      } else {
        plan_.push_back(kCodes[Pick(std::size(kCodes))].code);
      }
    }
    const uint32_t code = plan_.front();
    plan_.erase(plan_.begin());
    HANDLE& handle = handles_[device_];
    if (handle != INVALID_HANDLE_VALUE && Pick(64) == 0) Close(handle);
    if (handle == INVALID_HANDLE_VALUE) {
      handle = qv::os::CreateFile(devices_[device_].c_str(), qv::os::GENERIC_READ | qv::os::GENERIC_WRITE, 0, nullptr,
                                  qv::os::OPEN_EXISTING, 0, 0);
      if (handle == INVALID_HANDLE_VALUE) return 0;
    }
    handle_ = handle;
    Request request = Make(code, planned_);
    if (!planned_ && Pick(16) == 0) {
      // Lengths the drivers refuse.
      request.in.resize(Pick(160));
      request.outLength = static_cast<uint32_t>(Pick(160));
    }
    uint32_t returned = 0;
    qv::os::DeviceIoControl(handle, request.code, request.in.empty() ? nullptr : request.in.data(),
                            static_cast<uint32_t>(request.in.size()), request.outLength ? output_.data() : nullptr,
                            std::min<uint32_t>(request.outLength, static_cast<uint32_t>(output_.size())), &returned, nullptr);
    return request.code;
  }

 private:
  size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
  template <class T>
  const T& PickOf(const std::vector<T>& values) {
    return values[Pick(values.size())];
  }
  int64_t Extreme(uint32_t width) { return PickOf(ExtremeValuesOf(width)); }

  static void Close(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) qv::os::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }

  // An address a record may carry: of this process's memory (where the drivers read and write),
  // null, unmapped, beyond user space.
  uint64_t Address() {
    switch (Pick(5)) {
      case 0: return 0;
      case 1: return uint64_t{1} << 47;
      case 2: return ~uint64_t{0} - 3;
      default: return reinterpret_cast<uintptr_t>(memory_.data()) + Pick(memory_.size() / 8) * 8;
    }
  }

  // The memory records point to, with fill bytes and one word at an end of its type.
  void Scribble() {
    std::memset(memory_.data(), PickOf<int>({0x00, 0x01, 0x7F, 0x80, 0xFF}), memory_.size());
    const size_t at = Pick(64) * 4;
    PutField(memory_.data(), {"word", static_cast<uint32_t>(at), 4}, Extreme(4));
  }

  // An acquisition record: the system's, with one to three fields at the ends of their types.
  void AcquisitionRecord(void* record) {
    QVACQUISITIONCONFIG acquisition{};
    acquisition.Size = sizeof acquisition;
    QVDRV_PARAMS_REQUEST get{QV_PARAM_ACQUISITION, 0, &acquisition, 0};
    int32_t status = 0;
    uint32_t returned = 0;
    qv::os::DeviceIoControl(handle_, IOCTL_QV_GET_PARAMS, &get, sizeof get, &status, sizeof status, &returned, nullptr);
    for (size_t fields = 1 + Pick(3); fields > 0; --fields) {
      const auto& field = kAcquisitionFields[Pick(std::size(kAcquisitionFields))];
      PutField(&acquisition, field, Extreme(field.width));
    }
    std::memcpy(record, &acquisition, sizeof acquisition);
  }

  // A request of the code; planned: a step of an acquisition (a commit of an acquisition record,
  // with the lengths the drivers take).
  Request Make(uint32_t which, bool planned) {
    const Code& code = *std::find_if(std::begin(kCodes), std::end(kCodes), [&](const Code& c) { return c.code == which; });
    Request request{code.code, std::vector<uint8_t>(code.in), code.out};
    uint8_t* in = request.in.data();
    Scribble();
    switch (code.code) {
      case IOCTL_QV_GET_PARAMS:
      case IOCTL_QV_SET_PARAMS: {
        QVDRV_PARAMS_REQUEST params{};
        params.ParamId = Pick(4) == 0 ? static_cast<uint32_t>(Extreme(4)) : static_cast<uint32_t>(Pick(64));
        if (Pick(2) == 0) params.ParamId = PickOf<uint32_t>({QV_PARAM_ACQUISITION, QV_PARAM_SYSTEM_CONFIG});
        if (planned) params.ParamId = QV_PARAM_ACQUISITION;
        params.Record = reinterpret_cast<void*>(Address());
        if (params.ParamId == QV_PARAM_ACQUISITION && (planned || Pick(4) != 0)) {
          AcquisitionRecord(memory_.data());
          params.Record = memory_.data();
        } else if (params.ParamId == QV_PARAM_SYSTEM_CONFIG && Pick(4) != 0) {
          AcquisitionRecord(memory_.data() + 4096);
          QVSYSTEMCONFIG whole{sizeof whole, 0, reinterpret_cast<QVACQUISITIONCONFIG*>(memory_.data() + 4096),
                               reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(Address()),
                               reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(Address())};
          std::memcpy(memory_.data(), &whole, sizeof whole);
          params.Record = memory_.data();
        }
        if (Pick(4) == 0) params.Value = static_cast<uint64_t>(Extreme(8));
        std::memcpy(in, &params, sizeof params);
        break;
      }
      case IOCTL_QV_REGISTER_EVENT: {
        QVDRV_EVENT_REGISTRATION registration{};
        registration.EventType = Pick(4) == 0 ? static_cast<uint32_t>(Extreme(4)) : static_cast<uint32_t>(Pick(4));
        registration.One = 1;
        std::memcpy(memory_.data(), &event_, sizeof event_);
        registration.Event = Pick(4) == 0 ? reinterpret_cast<HANDLE*>(Address()) : reinterpret_cast<HANDLE*>(memory_.data());
        std::memcpy(in, &registration, sizeof registration);
        break;
      }
      case IOCTL_QV_TRANSFER_DATA: {
        QVDRV_TRANSFER_REQUEST transfer{};
        transfer.FirstChunk = transfer.FirstChunkToo = 1;
        transfer.LastChunk = static_cast<uint8_t>(Pick(2));
        transfer.ProcessingResult = Pick(4) == 0;
        transfer.Channel = static_cast<uint16_t>(Pick(4) == 0 ? Extreme(4) : 1 + Pick(2));
        transfer.Mode = static_cast<uint32_t>(Pick(4) == 0 ? Extreme(4) : Pick(8));
        transfer.Segment = static_cast<uint32_t>(Pick(4) == 0 ? Extreme(4) : 1);
        transfer.StartAddress = Pick(3) == 0 ? Extreme(8) : 0;
        transfer.Length = Pick(3) == 0 ? Extreme(8) : int64_t{4096};
        transfer.Buffer = output_.data();
        transfer.Result = reinterpret_cast<OUT_PARAMS_TRANSFERDATA*>(Pick(4) == 0 ? Address() : uintptr_t(memory_.data()));
        transfer.Status = reinterpret_cast<int32_t*>(Pick(4) == 0 ? Address() : uintptr_t(memory_.data() + 64));
        std::memcpy(in, &transfer, sizeof transfer);
        break;
      }
      case IOCTL_QV_CHECK_ACQUISITION_CONFIG:
        AcquisitionRecord(in);
        break;
      case IOCTL_QV_VALIDATE_ACQUISITION_CONFIG: {
        AcquisitionRecord(memory_.data() + 4096);
        QVSYSTEMCONFIG whole{sizeof whole, 0, reinterpret_cast<QVACQUISITIONCONFIG*>(memory_.data() + 4096), nullptr, nullptr};
        std::memcpy(memory_.data(), &whole, sizeof whole);
        QVDRV_VALIDATE_REQUEST validate{static_cast<int32_t>(Pick(3) == 0 ? Extreme(4) : Pick(2)), 0,
                                        reinterpret_cast<QVSYSTEMCONFIG*>(Pick(4) == 0 ? Address() : uintptr_t(memory_.data()))};
        std::memcpy(in, &validate, sizeof validate);
        break;
      }
      default:
        // Any other record: words at the ends of their types, and in every pointer's place an
        // address.
        for (size_t at = 0; at + 4 <= request.in.size(); at += 4) {
          PutField(in, {"word", static_cast<uint32_t>(at), 4}, Pick(3) == 0 ? Extreme(4) : static_cast<int64_t>(Pick(3)));
        }
        for (size_t at = 0; at + 8 <= request.in.size(); at += 8) {
          if (Pick(3) == 0) PutField(in, {"address", static_cast<uint32_t>(at), 8}, static_cast<int64_t>(Address()));
        }
        break;
    }
    return request;
  }

  std::mt19937_64 random_;
  std::vector<std::string> devices_;
  std::vector<HANDLE> handles_;
  std::vector<uint8_t> memory_, output_;
  HANDLE event_ = 0;
  HANDLE handle_ = INVALID_HANDLE_VALUE;  // the device of the request being made
  size_t device_ = 0;                     // and its number
  std::vector<uint32_t> plan_;            // the codes still to be sent
  bool planned_ = false;                  // they are the steps of an acquisition
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: HostileClient <seed> <milliseconds> <device>...\n");
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[1], nullptr, 0);
  const auto end = Clock::now() + std::chrono::milliseconds(std::atoll(argv[2]));
  Hostile hostile(seed, std::vector<std::string>(argv + 3, argv + argc));
  uint64_t requests = 0;
  Clock::duration longest{};
  uint32_t longestCode = 0;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const uint32_t code = hostile.SendOne();
    const auto took = Clock::now() - start;
    ++requests;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (ms >= 1000) {
      std::printf("slow 0x%" PRIX32 " %lld\n", code, static_cast<long long>(ms));
      std::fflush(stdout);
    }
    if (took > longest) {
      longest = took;
      longestCode = code;
    }
  }
  std::printf("hostile %" PRIu64 " %lld 0x%" PRIX32 "\n", requests,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()), longestCode);
  return 0;
}
