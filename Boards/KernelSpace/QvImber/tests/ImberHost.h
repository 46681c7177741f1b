// QvImberWdm in the kernel host for the family's tests: the older families' host fixture with the
// family's token.
#pragma once

#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::imber::test {

using rk300::test::Client;

class ImberHostTest : public rk300::test::FamilyHostTest {
 protected:
  ImberHostTest() : FamilyHostTest("QvImber") {}
};

}  // namespace qv::kdrv::rk300::imber::test
