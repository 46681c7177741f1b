// The fixture of an older-generation library's tests: the family fixture (the library loaded by
// name against the scripted driver, as an older driver, under the family's names; two systems of
// two boards) with the library's shared section, and a table of validation cases run through the
// real request path.
#pragma once

#include <functional>
#include <vector>

#include "QvFamilyFixture.h"
#include "QvModule.h"

namespace qv::hwlib::test {

// An older family's names: the system handles are 0x1000 + the master board's unit.
struct OlderFamilyNames {
  FamilyNames family;
  const char* section;
};
inline constexpr OlderFamilyNames kGorseNames{
    {"QvGorse.dll", "QvGorseDrv", "QvGorseDevice", "QvGorse-shared", 0x1000, 1, "Gorse M/S - 2"}, ".QvGorse"};
inline constexpr OlderFamilyNames kHesselNames{
    {"QvHessel.dll", "QvHesselDrv", "QvHesselDevice", "QvHessel-shared", 0x1000, 5, "Hessel M/S - 2"}, ".QvHesse"};
inline constexpr OlderFamilyNames kJarlNames{
    {"QvJarl.dll", "QvJarlDrv", "QvJarlDevice", "QvJarl-shared", 0x1000, 1, "Jarl M/S - 2"}, ".QvJarlD"};
inline constexpr OlderFamilyNames kImberNames{
    {"QvImber.dll", "QvImberDrv", "QvImberDevice", "QvImber-shared", 0x1000, 7, "Imber M/S - 2"}, ".QvImber"};
inline constexpr OlderFamilyNames kOsierNames{
    {"QvOsier.dll", "QvOsierDrv", "QvOsierDevice", "QvOsier-shared", 0x1000, 1, "Osier M/S - 2"}, ".QvOsier"};
inline constexpr OlderFamilyNames kTansyNames{
    {"QvTansy.dll", "QvTansyDrv", "QvTansyDevice", "QvTansy-shared", 0x1000, 3, "Tansy M/S - 2"}, ".QvTansy"};
inline constexpr const OlderFamilyNames* kOlderFamilies[] = {&kGorseNames, &kHesselNames, &kJarlNames,
                                                             &kImberNames, &kOsierNames,  &kTansyNames};

// The scripted driver's answers as an older driver gives them.
inline Answers OlderAnswers(Answers answers) {
  answers.olderGeneration = 1;
  answers.resetWritesStatus = 1;
  return answers;
}

struct ValidationCase;
struct CapsCase;

using ConfigEdit = std::function<void(Configuration&)>;
// An edit on top of a family's accepted configuration.
inline ConfigEdit On(ConfigEdit base, ConfigEdit edit) {
  return [=](Configuration& c) {
    base(c);
    edit(c);
  };
}

class OlderFixture : public FamilyFixture {
 protected:
  explicit OlderFixture(const OlderFamilyNames& older)
      : FamilyFixture(older.family),
        section(os::OpenModuleSection(older.section, sizeof(OlderSystemTable))),
        shared(*static_cast<OlderSystemTable*>(section.data())) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    ASSERT_TRUE(host.SetAnswers(OlderAnswers(TwoSystems())));
  }

  // The library loaded and the first system initialised as a system of this shape.
  DriverEntries& System(const QVSYSTEMINFO& info) {
    EXPECT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, info));
    if (!library.module) Enumerated();
    EXPECT_EQ(library.entries.QvDrvAcquisitionSystemInit(first, 1), QV_STATUS_SUCCESS);
    host.TakeLog();
    return library.entries;
  }
  QVSYSTEMINFO Shaped(const std::function<void(QVSYSTEMINFO&)>& shape) const {
    QVSYSTEMINFO info = Info(names.boardType, names.boardName);
    if (shape) shape(info);
    return info;
  }

  void RunValidation(const std::vector<ValidationCase>& cases);
  void RunCaps(const std::vector<CapsCase>& cases);

  // The acquisition the driver answers (and the library caches at init): one segment of depth
  // samples in the mode; sampleSize its own sample size (0: none).
  void CacheAcquisition(uint32_t mode, int64_t depth, uint32_t sampleSize = 0) {
    QVACQUISITIONCONFIG cached{};
    cached.Size = sizeof cached;
    cached.Mode = mode;
    cached.SampleSize = sampleSize;
    cached.SegmentCount = 1;
    cached.Depth = depth;
    cached.SegmentSize = depth;
    ASSERT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, cached));
  }
  void SetGeometry(int64_t segmentSize, int64_t depth, uint32_t maxSegments) {
    const QVDRV_CONFIG_CHECK_OUT geometry{segmentSize, depth, maxSegments, 0};
    ASSERT_TRUE(host.SetRecord(scripted::kRecordConfigCheck, geometry));
  }

  os::SharedRegion section;
  OlderSystemTable& shared;
};

// One validation through QvDrvValidateParams: the system's shape, the configuration's edit, the
// mode, the result and what the configuration must hold afterwards.
struct ValidationCase {
  const char* name;
  std::function<void(QVSYSTEMINFO&)> system;
  std::function<void(Configuration&)> edit;
  bool coerce;
  QV_STATUS result;
  std::function<void(const Configuration&)> expect = [](const Configuration&) {};
};

// A capability answer: its result, its size and the rows' first words.
struct CapsCase {
  const char* name;
  std::function<void(QVSYSTEMINFO&)> system;
  uint32_t capsId;
  std::function<void(Configuration&)> edit;  // nullptr: no configuration
  QV_STATUS result;
  uint32_t size;
  std::vector<int64_t> firstWords;  // 8-byte rates (kind 0x10000) or 4-byte words
};

inline auto Shape(uint32_t boardType, uint32_t options1 = 0, uint32_t engines = 2) {
  return [=](QVSYSTEMINFO& info) {
    info.BoardType = boardType;
    info.AddonOptions = options1;
    info.TriggerEngineCount = engines;
  };
}

inline void OlderFixture::RunValidation(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    DriverEntries& e = System(Shaped(c.system));
    Configuration config;
    if (c.edit) c.edit(config);
    EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, c.coerce, &config.config), c.result) << c.name;
    c.expect(config);
  }
}

inline void OlderFixture::RunCaps(const std::vector<CapsCase>& cases) {
  for (const CapsCase& c : cases) {
    DriverEntries& e = System(Shaped(c.system));
    Configuration config;
    if (c.edit) c.edit(config);
    QVSYSTEMCONFIG* withConfig = c.edit ? &config.config : nullptr;
    uint32_t size = 0;
    const QV_STATUS sized = e.QvDrvGetAcquisitionSystemCaps(first, c.capsId, withConfig, nullptr, &size);
    EXPECT_EQ(sized, c.result) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    if (sized < 0) continue;
    std::vector<uint8_t> buffer(size + 8, 0xEE);
    EXPECT_EQ(e.QvDrvGetAcquisitionSystemCaps(first, c.capsId, withConfig, buffer.data(), &size), c.result) << c.name;
    const bool rates = QV_CAPS_KIND(c.capsId) == QV_CAPS_SAMPLE_RATE;
    const size_t stride = QV_CAPS_KIND(c.capsId) <= QV_CAPS_COUPLING ? 40 : 4;
    for (size_t i = 0; i < c.firstWords.size(); ++i) {
      int64_t word = 0;
      if (rates) {
        std::memcpy(&word, buffer.data() + i * stride, sizeof word);
      } else {
        int32_t small = 0;
        std::memcpy(&small, buffer.data() + i * stride, sizeof small);
        word = small;
      }
      EXPECT_EQ(word, c.firstWords[i]) << c.name << " row " << i;
    }
    EXPECT_EQ(buffer[size], 0xEE) << c.name << ": written past the size";
  }
}

}  // namespace qv::hwlib::test
