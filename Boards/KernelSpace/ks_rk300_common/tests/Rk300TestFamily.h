// The core's test family: a hardware class whose hooks record their calls, and its descriptor
// (token "QvRk300Test", the bare base board's device ids), built with the core into the test
// driver module QvRk300TestWdm (not packaged) and used in-process by the core's tests.
#pragma once

#include <atomic>

#include "QvRk300Base.h"

namespace qv::kdrv::rk300::test {

class CRk300TestHw : public CRk300Base {
 public:
  using CRk300Base::CRk300Base;

  void ForceTrigger() override { ++forceTriggers; }
  void SetupBoardDefaults() override;
  void SetDefaultDacs() override { ++defaultDacs; }

  std::atomic<int> forceTriggers{0};
  int boardDefaults = 0, defaultDacs = 0;
};

extern const EEPROM_PART kTestEepromPart;
extern const RK300_FAMILY kTestFamily;

}  // namespace qv::kdrv::rk300::test
