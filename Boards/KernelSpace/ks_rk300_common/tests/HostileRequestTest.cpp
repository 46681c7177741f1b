// Every older family's driver in the kernel host, one board, against requests as a careless or
// hostile program sends them: get requests of every id with records at the ends of their types,
// configuration and transfer requests with every field at the ends of its type, and trigger
// time-outs beyond what the watchdog's timer holds. Built with the sanitizers, the host stops at
// the first undefined operation, which the next request and the host's stop report.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "ExtremeParams.h"
#include "ExtremeRecords.h"
#include "QvDriverIoctl.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

using qv::kdrv::test::ExpectExtremeParamRequestsRefusedOrAnswered;
using qv::kdrv::test::ExpectExtremeRecordsRefusedOrTaken;

struct Family {
  const char* token;
  const char* slot;  // the machine's board
  uint32_t mode;     // a mode the family's boards take
  int64_t rate;      // a rate they take in it
};

const Family kFamilies[] = {
    {"QvImber", "Imber", 2, 25'000'000},        {"QvHessel", "Hessel", 2, 10'000'000},
    {"QvGorse", "Gorse option=0x400001", 2, 1'000'000'000}, {"QvTansy", "Tansy", 2, 25'000'000},
    {"QvJarl", "Jarl", 1, 100'000'000},         {"QvOsier", "Osier board_version=20", 1, 100'000'000},
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.token; }

class HostileRequestTest : public FamilyHostTest, public testing::WithParamInterface<Family> {
 protected:
  HostileRequestTest() : FamilyHostTest(GetParam().token) {}
  void SetUp() override {
    StartHost(std::string("slot 0 ") + GetParam().slot + "\n");
    if (HasFatalFailure()) return;
    system = std::make_unique<Client>(BoardDevice(0));
    ASSERT_EQ(system->Init(), 1);
  }
  QVACQUISITIONCONFIG Good() const { return Acquisition(GetParam().rate, GetParam().mode, 2048, 2048); }

  std::unique_ptr<Client> system;
};

TEST_P(HostileRequestTest, GetRequestsOfIdsAndFieldsAtTheEndsOfTheirTypesAreRefusedOrAnswered) {
  // Every id answers; the ids whose records the driver reads are tried field by field.
  ExpectExtremeParamRequestsRefusedOrAnswered([&](uint32_t id, void* record) { return system->Get(id, record); },
                                              {QV_PARAM_CHANNELS, QV_PARAM_TRIGGERS, QV_PARAM_ACQUISITION, 20, 22});
}

TEST_P(HostileRequestTest, RecordsAndTransfersWithFieldsAtTheEndsOfTheirTypesAreRefusedOrTaken) {
  QVACQUISITIONCONFIG good = Good();
  ASSERT_EQ(system->Set(QV_PARAM_ACQUISITION, &good), 1);
  ExpectExtremeRecordsRefusedOrTaken(
      [&](uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
        return system->Request(code, in, inLength, out, outLength);
      },
      Good(), true);
}

// A trigger time-out is kept while the watchdog's timer can hold it (2^32 - 1 s); a longer one is
// none (-1), as the record reads back, and the start arms no watchdog for it: the acquisition
// waits for its trigger.
TEST_P(HostileRequestTest, TriggerTimeoutsBeyondTheWatchdogsReachAreNone) {
  constexpr int64_t kTriggerTimeoutMax = int64_t{0xFFFFFFFF} * 10'000'000;
  const struct {
    int64_t asked, kept;
  } rows[] = {{-1, -1},
              {INT64_MIN, INT64_MIN},
              {0, 0},
              {10'000'000, 10'000'000},
              {kTriggerTimeoutMax, kTriggerTimeoutMax},
              {kTriggerTimeoutMax + 1, -1},
              {int64_t{1} << 62, -1},
              {INT64_MAX, -1}};
  for (const bool whole : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(whole ? "configuration " : "acquisition ") + std::to_string(row.asked));
      QVACQUISITIONCONFIG a = Good();
      a.TriggerTimeout = row.asked;
      ASSERT_EQ(whole ? Configure(*system, a, 1) : system->Set(QV_PARAM_ACQUISITION, &a), 1);
      EXPECT_EQ(ReadAcquisition(*system).TriggerTimeout, row.kept);
    }
  }
  // 2^62, committed and started: nothing forces a trigger; the abort ends the wait.
  QVACQUISITIONCONFIG a = Good();
  a.TriggerTimeout = int64_t{1} << 62;
  ASSERT_EQ(Configure(*system, a, 1), 1);
  ASSERT_EQ(SetTrigger(*system, 1, 1, 100), 1);
  ASSERT_TRUE(system->Action(IOCTL_QV_START_ACQUISITION));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(system->State(), 1u);
  ASSERT_TRUE(system->Action(IOCTL_QV_ABORT));
  EXPECT_EQ(system->State(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, HostileRequestTest, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.token).substr(2); });

}  // namespace
}  // namespace qv::kdrv::rk300::test
