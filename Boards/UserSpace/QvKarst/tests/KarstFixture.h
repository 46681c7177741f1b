// The fixture of the QvKarst library's tests: libQvKarst.so against the scripted driver under the
// Karst names ("QvKarstDrv", "QvKarstDevice<n>"), serving two systems of two boards.
#pragma once

#include "QvFamilyFixture.h"

namespace qv::hwlib::test {

constexpr uint32_t kFirst = 0x30000;
constexpr uint32_t kSecond = 0x30002;

using Karst = DriverEntries;

struct KarstLibrary : Library {
  KarstLibrary() : Library(kKarstNames.library) {}
};

class KarstFixture : public FamilyFixture {
 protected:
  KarstFixture() : FamilyFixture(kKarstNames) {}
};

}  // namespace qv::hwlib::test
