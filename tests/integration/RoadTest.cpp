// The whole acquisition road without hardware: the service in debug form with the shipped
// registry entries, applications that use the API alone, each a process of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <vector>

#include "QvRegKey.h"
#include "QvRm.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

constexpr const char* kSine12 = "SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\12-Bit\\QvDemo12-1\\Chan01";
constexpr uint32_t kEmulatedBase = 0x60000;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "<status> <handle>" of RoadClient hold/get.
struct Taken {
  int status = 0;
  uint32_t handle = 0;
};
Taken ParseTaken(const std::optional<std::string>& line) {
  Taken taken;
  if (line) std::sscanf(line->c_str(), "%d %u", &taken.status, &taken.handle);
  return taken;
}

// The 12-bit code of an input v (volts) in a range of rangeMv at 50 Ohm with no DC offset and
// the default coding (resolution -32768, offset -16).
int16_t Code12(double v, uint32_t rangeMv) {
  const double half = rangeMv / 2000.0;
  const double clipped = std::clamp(v, -half, half);
  const auto y = static_cast<int16_t>(std::trunc(clipped * (-32767.0 / half)));
  const int code = std::clamp(-16 - y, -32768, 32767);
  return static_cast<int16_t>(static_cast<uint16_t>(code) & 0xFFF0);
}

TEST(RoadTest, SamplesFollowTheGeneratorAtTheProgrammedRateRangeAndTrigger) {
  PrepareRoot();
  DebugService service;
  constexpr int64_t kRate = 10'000'000;
  constexpr uint32_t kRange = 4000;
  constexpr int32_t kLevel = 20;
  const std::string file = (qv::test::Root() / "samples.bin").string();
  const Finished run = RunToEnd(QVROAD_CLIENT, {"acquire", "12", std::to_string(kRate), std::to_string(kRange),
                                          std::to_string(kLevel), file});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  const auto words = Words(run.lines.back());
  ASSERT_EQ(words.size(), 6u);
  ASSERT_EQ(words[0], "ok");
  EXPECT_EQ(std::stoul(words[1]) & 0xFFFF0000u, kEmulatedBase) << "an emulated system's handle";
  EXPECT_EQ(std::stoll(words[2]), 0);
  const int64_t length = std::stoll(words[3]);
  const double stampClock = std::stod(words[5]);
  ASSERT_EQ(stampClock, 133e6);
  const double stamped = std::stod(words[4]) / stampClock;

  // The channel's generator, as the registry defines it.
  os::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSine12), os::ERROR_SUCCESS);
  ASSERT_EQ(key.ReadString("", ""), "sine");
  const double amplitude = key.ReadDword("Amplitude", 0) / 2000.0;
  const double omega = 2 * std::numbers::pi * key.ReadDword("Frequency", 0);
  ASSERT_EQ(key.ReadDword("Noise", 0), 0u) << "the comparison needs a clean signal";
  const auto sine = [&](double t) { return amplitude * std::sin(omega * t); };

  // The trigger search steps through the signal in 10 ns and stops one step after the first
  // step above the level: the trigger lies 10 to 20 ns after a rising crossing of the level,
  // and the time stamp (133 MHz) less than one tick before it.
  const double level = kRange * (kLevel / 100.0) / 2000.0;
  const double period = 2 * std::numbers::pi / omega;
  const double crossing = std::asin(level / amplitude) / omega;
  const double trigger = crossing + period * std::round((stamped - crossing) / period) + 15e-9;
  EXPECT_NEAR(trigger, stamped, 1 / stampClock + 10e-9) << "the trigger is a rising crossing of the level";

  std::ifstream in(file, std::ios::binary);
  std::vector<int16_t> samples(static_cast<size_t>(length));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(length * 2));
  ASSERT_TRUE(in) << "the client wrote " << length << " samples";
  int mismatches = 0;
  for (int64_t i = 0; i < length; ++i) {
    const int16_t expected = Code12(sine(trigger + static_cast<double>(i) / kRate), kRange);
    // 5 ns of uncertainty in the trigger time moves a code by less than one 12-bit step.
    if (std::abs(expected - samples[static_cast<size_t>(i)]) > 16 && ++mismatches <= 5) {
      ADD_FAILURE() << "sample " << i << ": " << samples[static_cast<size_t>(i)] << ", expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(RoadTest, TwoApplicationsGetTwoSystemsAndAThirdNone) {
  PrepareRoot();
  DebugService service;
  Process first(QVROAD_CLIENT, {"hold", "12"});
  Process second(QVROAD_CLIENT, {"hold", "12"});
  const Taken a = ParseTaken(first.ReadLine());
  const Taken b = ParseTaken(second.ReadLine());
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(a.handle, b.handle);
  EXPECT_NE(a.handle, 0u);
  EXPECT_NE(b.handle, 0u);

  const Finished third = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  ASSERT_FALSE(third.lines.empty());
  EXPECT_EQ(ParseTaken(third.lines.front()).status, QV_E_NO_MATCHING_SYSTEM);

  for (Process* holder : {&first, &second}) {
    holder->CloseInput();
    EXPECT_EQ(holder->Wait(), 0);
  }
  const Finished fourth = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  EXPECT_EQ(ParseTaken(fourth.lines.front()).status, 1) << "freed systems are free again";
}

TEST(RoadTest, SystemOfAKilledApplicationIsFreedByTheTimer) {
  PrepareRoot(1);
  DebugService service;
  Process owner(QVROAD_CLIENT, {"hold", "12"});
  const Taken taken = ParseTaken(owner.ReadLine());
  ASSERT_EQ(taken.status, 1);
  owner.Signal(SIGKILL);
  owner.Wait();

  ASSERT_GT(QvRmInitialize(), 0);
  const auto locked = [&] {
    QVRM_SYSTEM_STATE state{};
    return QvRmGetSystemStateByHandle(taken.handle, &state) == 1 && state.Locked != 0;
  };
  EXPECT_TRUE(locked()) << "a killed process does not free its system";
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    freed = !locked();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed) << "the refresh timer (1 s) frees it";

  const Finished next = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  const Taken again = ParseTaken(next.lines.front());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.handle, taken.handle);
}

TEST(RoadTest, ExampleAcquiresAndWritesItsSamples) {
  PrepareRoot();
  DebugService service;
  const std::string file = (qv::test::Root() / "example.csv").string();
  const Finished example = RunToEnd(QVROAD_EXAMPLE, {"12", file});
  ASSERT_EQ(example.exitCode, 0) << (example.lines.empty() ? "" : example.lines.back());
  std::string printout;
  for (const std::string& line : example.lines) printout += line + "\n";
  EXPECT_NE(printout.find("System: Demo 12-bit A, 4 channels, 12 bits"), std::string::npos) << printout;
  EXPECT_NE(printout.find("Trigger at sample 1024 of 5120"), std::string::npos) << printout;
  EXPECT_NE(printout.find("Channel 4: min"), std::string::npos) << printout;

  // The trigger sample: channel 1 has just risen through 10 % of its 2 V range.
  std::ifstream csv(file);
  std::string line;
  double atTrigger = 99;
  while (std::getline(csv, line)) {
    if (line.rfind("0,", 0) == 0) atTrigger = std::stod(line.substr(2));
  }
  EXPECT_NEAR(atTrigger, 0.1, 0.01);
}

}  // namespace
}  // namespace qv::road
