// The registry of a machine with one virtual system: a 12-bit, one-channel sine, served by the
// emulation library that the dispatcher's list names.
#pragma once

#include <gtest/gtest.h>

#include "QvRegText.h"

namespace qv::qvtest::test {

inline void ImportVirtualSine() {
  static constexpr const char* kMachine = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers]
"QvDemo.dll"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers\VirtualSystems\12-Bit\Sine]
@="1"
"BoardName"="Demo sine"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers\VirtualSystems\12-Bit\Sine\Chan01]
@="sine"
"Amplitude"=dword:00000320
"Frequency"=dword:0003d090

[HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers\VirtualSystems\12-Bit\Sine\Caps\SampleRate]
"100000000"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers\VirtualSystems\12-Bit\Sine\Caps\InputRange]
"2000"=dword:00000003
)";
  qv::os::RegImportError error;
  ASSERT_EQ(qv::os::RegImportText(kMachine, &error), 0) << error.line << ": " << error.message;
}

}  // namespace qv::qvtest::test
