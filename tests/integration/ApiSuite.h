// The API suite: the cases of the whole road, written once and run against every backend. A
// backend is what stands behind the API: the emulation library's virtual systems, or a family's
// hardware library with its kernel driver on simulated boards in the kernel host. It prepares
// the root before the service starts, says how a client takes one of its systems, and knows
// what its systems deliver; what it cannot offer it declares, and the cases that need it skip.
//
// Each backend is a test executable of its own (qv_add_api_suite in this folder's CMakeLists.txt),
// its tests named Backend/ApiSuite.<case>/<token> and labelled `integration` and its token.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::road {

// What a case may need beyond taking one system and acquiring from it.
enum class Feature {
  TwoSystems,       // exactly two free systems match the criterion
  CoercedDcOffset,  // a DC offset beyond half the range makes a coercing commit answer 2
  LockLimit,        // transfers above the host's lock limit, which move in chunks
  TimeStamps,       // the trigger time stamps of the segments
  WatchedStatus,    // an acquisition slow enough to watch QvGetStatus answer 1, 2 and 0
  RepeatedCommit,   // a coercing commit that changes nothing answers 1
  // The sample case's parts (TwoAcquisitionsDeliverThePagesSamples):
  SecondAcquisition,  // an acquisition after synchronous transfers ends
  EndAfterCapture,    // the end of an acquisition is reported once the boards have ended it
  ExactStart,         // samples follow the page from the reported start, never from before the window
  // The every-board-alone grouping (QvReInitialize(1)): its system of the first board alone
  // takes the sample case's acquisitions (TheEveryBoardAloneGroupingsSystemsAcquire).
  EveryBoardAlone,
  // The cases of the high-speed family alone: a commit and an add-on flash write (driver parameter
  // 21) sent while the system is armed answer -50 and change nothing (RequestsWhileArmed).
  ArmedRefusals,
  // A chain's commit that aligns its boards without measuring the external trigger's delay leaves
  // every trigger engine as the committed set-up has it (AnAlignmentAloneLeavesEveryEngineAsCommitted).
  AlignmentAlone,
};

// An acquisition as RoadClient's commit and road commands program it.
struct Program {
  int64_t rate;     // 0: the system's
  uint32_t mode;    // 0: the system's
  uint32_t segments;
  int64_t depth;
  int64_t segmentSize;

  std::vector<std::string> Args() const;
};

// Channel 1 of one acquisition at a programmed rate, range and rising trigger level, from the
// trigger on, with the first segment's time stamp (RoadClient acquire). Samples of one byte are
// widened, each to its unsigned value.
struct Capture {
  uint32_t handle;  // the system's
  int64_t rate;
  uint32_t range;
  int32_t level;
  int64_t actualStart;
  std::vector<int16_t> samples;
  int64_t stampTicks;
  double stampClock;
};

// What the suite takes from its environment (tests/integration/README.md): the boards' seeds, and
// the rates and depths of the sample case's two acquisitions.
struct SuiteSettings {
  uint32_t seed = 0;             // QVSUITE_SEED: the board in slot s has the seed seed + s
  std::vector<int64_t> rates;    // QVSUITE_RATES=<first>,<second> (S/s); empty: the backend's
  std::vector<int64_t> depths;   // QVSUITE_DEPTHS=<first>,<second>; empty: the backend's
};
const SuiteSettings& Settings();
// The seed of the board in a slot.
inline uint32_t SlotSeed(unsigned slot) { return Settings().seed + slot; }
// A machine description with every slot's seed from the settings (a seed given there replaced).
std::string Seeded(const std::string& machine);

// One channel of one segment, from segment size - depth before the trigger on (RoadClient road),
// its samples as in Capture.
struct Record {
  int64_t channel;
  int64_t segment;
  int64_t actualStart;
  std::vector<int16_t> samples;
};

// What QvInitialize counts and the system a client takes.
struct SystemFacts {
  int systems;
  uint32_t channels;
  std::string name;
  uint32_t rates;  // sample-rate entries of a configuration in the road's mode
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The token of its label and test names: "virtual", "karst".
  virtual std::string Token() const = 0;
  virtual bool Offers(Feature feature) const = 0;
  // Makes this test's root ready for the service: the shipped registry entries, a free port and
  // the refresh period (PrepareRoot), and whatever the backend's systems need. What it returns
  // stays until the service has stopped.
  virtual std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const = 0;
  // The same with exactly two free systems that match the criteria (Feature::TwoSystems).
  virtual std::shared_ptr<void> PrepareTwoSystems() const { return Prepare(0); }
  // Its part of a machine shared with other backends: its package put into the root (true, or
  // false with the reason), and its boards as machine lines with slots from 0 (none: empty).
  virtual bool Install(std::string* /*error*/) const { return true; }
  virtual std::string Machine() const { return {}; }
  // The criteria a client takes a system by: the sample width, and the board type (0: any).
  virtual std::string Bits() const = 0;
  // The bytes of one sample its systems deliver: 1 for 8-bit samples, else 2.
  virtual uint32_t SampleBytes() const { return Bits() == "8" ? 1 : 2; }
  virtual uint32_t BoardType() const { return 0; }
  // The channel-count criterion (0: any).
  virtual uint32_t Channels() const { return 0; }
  // Whether a channel carries data in an acquisition of a mode (an eight-channel board's mode
  // leaves channels inactive).
  virtual bool Carries(int64_t /*channel*/, uint32_t /*mode*/) const { return true; }
  virtual SystemFacts Facts() const = 0;
  // The acquisition of the road; the one of a record above the host's lock limit.
  virtual Program Road() const = 0;
  virtual Program Large() const { return Road(); }
  // An acquisition whose capture after the trigger lasts a good part of a second
  // (Feature::WatchedStatus; the client forces the trigger once it has seen the wait for it).
  virtual Program Watched() const { return Road(); }
  // The sample case's two acquisitions, of different rate, depth and segment count (the
  // settings' rates and depths replace the backend's: Acquisitions).
  virtual std::array<Program, 2> Pair() const = 0;
  // A channel's sample at a position from the trigger as the board model's page gives it, the
  // sample's bytes read as an unsigned number; nullopt where no page gives it (the virtual
  // systems: their transfers are held against the channel's whole record).
  virtual std::optional<uint32_t> PageSample(int64_t /*channel*/, int64_t /*position*/, int64_t /*segment*/) const {
    return std::nullopt;
  }
  // The slots of the simulated boards of the system clients take: their models' capture logs
  // tell when an acquisition ended (none: no models).
  virtual std::vector<unsigned> Slots() const { return {}; }
  // The device of the system's master board, which a program may open itself and send its
  // driver requests the library would refuse; empty: none.
  virtual std::string Device() const { return {}; }
  // Whether its systems serve a buffer that begins this many bytes past a multiple of 8 (the
  // hardware libraries: at 2 modulo 4, and one-byte samples at any byte), and whether a channel's
  // record reads the same each time it is transferred.
  virtual bool Serves(int64_t offset) const {
    return offset % 4 == 0 || (SampleBytes() <= 2 && offset % 4 % SampleBytes() == 0);
  }
  virtual bool Repeatable(int64_t /*channel*/) const { return true; }
  // An acquisition of one segment that asks more samples before the trigger (segment size -
  // depth, its trigger holdoff) than its boards write between the arm and their trigger without
  // the holdoff; none: not offered.
  virtual std::optional<Program> Held() const { return std::nullopt; }
  // An acquisition on the boards' averaging image, whose processing results are 32-bit sums over
  // the segments of each sample less mid-scale, and the root made ready as Prepare does with that
  // image in the boards' flash; none / null: not offered.
  virtual std::optional<Program> Averaged() const { return std::nullopt; }
  virtual std::shared_ptr<void> PrepareAveragingImage() const { return nullptr; }
  // Makes the root ready as Prepare does, with the inputs of the system's boards at the DC levels
  // of DcMillivolts; null: its boards take no DC input.
  virtual std::shared_ptr<void> PrepareDcInputs() const { return nullptr; }
  // A channel's DC level there (mV), and how near the example's reading of it comes (V): the
  // models' documented accuracy at the example's 2000 mV range.
  virtual double DcMillivolts(int64_t /*channel*/) const { return 0; }
  virtual double DcToleranceVolts() const { return 0.01; }
  // The rate, range and level of a capture of channel 1.
  virtual Capture Programmed() const = 0;
  // Checks samples against what the backend's systems deliver (a record the backend cannot
  // predict is left alone).
  virtual void ExpectCapture(const Capture& capture) const = 0;
  virtual void ExpectRecord(const Record& record) const = 0;
  // Checks the example's printout and the samples it wrote.
  virtual void ExpectExample(const std::string& printout, const std::string& csvFile) const = 0;
};

// A client's output: the words of a line; the line that begins with word, or "".
struct Finished;
std::vector<std::string> Words(const std::string& line);
std::string Line(const Finished& run, const std::string& word);

// Runs the example on a system of that sample width and board type (0: any): each channel's
// minimum, maximum and mean it prints (its documented conversion of the codes into volts) are
// within tolerance of the channel's volts, the first channel's first.
void ExpectExampleReads(const std::string& bits, uint32_t boardType, const std::vector<double>& volts, double tolerance);

// The sample case's acquisitions of a backend, with the settings' rates and depths (the samples
// before the trigger, segment size - depth, stay the backend's).
std::array<Program, 2> Acquisitions(const Backend& backend);

// The environment of RoadClient and the example: the backend's board-type and channel-count
// criteria, and whether its systems keep time stamps.
std::vector<std::string> ClientEnvironment(const Backend& backend);

// The road of one acquisition of a program by an application (its records in file): its events,
// every channel of every segment synchronously and asynchronously against the backend's
// records, the time stamps, abort and reset.
void Travel(const Backend& backend, const Program& program, const std::vector<std::string>& env, const std::string& file);

// An application queues an asynchronous transfer of `samples` samples of channel 1 while the
// host's model commands `slowDma` keep the system's DMA at it for far longer, then aborts and
// frees the system: the transfer was still running, the abort and the free succeed at once (the
// library does not wait for the transfer before they reach the driver), and nothing is written
// into the buffer once the free has returned.
void ExpectAbortAndFreeEndASlowTransfer(const Backend& backend, int64_t samples, const std::vector<std::string>& slowDma);

// A user who has used up his share of the host's driver sessions (four processes of 256 handles
// each on the family's control device, "\\\\.\\QvKarstDrv") is told -82 when he takes a system of
// the backend, and gets none; root's application takes it. Skipped without an unprivileged user.
void ExpectAUserWithoutDriverSessionsIsToldSo(const Backend& backend, const std::string& controlDevice);

// The sample case of a backend's prepared root (a client with that environment): its two
// acquisitions (one without Feature::SecondAcquisition) with synchronous transfers between them,
// each reported ended only once its boards have ended it (Feature::EndAfterCapture), whose
// transfers of odd and even lengths from the window's first sample, from inside it and up to its
// end, into buffers at every offset mod 8, deliver the page's samples from the reported start
// (Feature::ExactStart), nothing outside the window or the buffer.
// On a machine shared with other backends its boards' slots begin at firstSlot, and `taken` (when
// given) runs once the client has taken and committed its system, before its first start.
void DeliverThePagesSamples(const Backend& backend, const std::vector<std::string>& env, unsigned firstSlot = 0,
                            const std::function<void()>& taken = {});

// The backends that take part in the machine holding every family at once (OneMachineTest.cpp), as
// their programs' objects named them (QV_ONE_MACHINE_BACKEND).
std::vector<const Backend*>& OneMachineBackends();
// One machine of the boards of several backends' systems (each backend's Slots(); the resource
// manager's table holds 16 systems, and a stand-alone board beside each older family's chain
// would overflow it), one backend after another from slot 0, with the settings' seeds: its
// description, and each backend's first slot in firstSlots.
std::string SharedMachine(const std::vector<const Backend*>& backends, std::vector<unsigned>* firstSlots);

class ApiSuite : public ::testing::TestWithParam<const Backend*> {
 protected:
  const Backend& backend() const { return *GetParam(); }
  std::vector<std::string> ClientEnvironment() const { return road::ClientEnvironment(backend()); }
};

// The table of transfer ends on the road (AcquisitionRoadTest.cpp): asynchronous requests of every
// kind, transfers a free or an abort ends, a transfer after the captured data. It runs against
// the emulation and one simulated family, whose backends link it and name themselves with
// QV_ACQUISITION_ROAD_BACKEND.
class AcquisitionRoad : public ApiSuite {};

}  // namespace qv::road

#define QV_ACQUISITION_ROAD_BACKEND(backend)                                          \
  INSTANTIATE_TEST_SUITE_P(Backend, AcquisitionRoad, ::testing::Values(&(backend)), \
                           [](const auto& info) { return info.param->Token(); })

// Names a backend (an object of static storage) for the machine that holds every family at once.
#define QV_ONE_MACHINE_BACKEND(backend) \
  static const bool qvOneMachineBackend = (::qv::road::OneMachineBackends().push_back(&(backend)), true)

// Runs the suite against a backend (an object of static storage).
#define QV_API_SUITE_BACKEND(backend)                                 \
  INSTANTIATE_TEST_SUITE_P(Backend, ApiSuite, ::testing::Values(&(backend)), \
                           [](const auto& info) { return info.param->Token(); })
