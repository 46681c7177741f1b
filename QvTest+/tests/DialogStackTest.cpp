// The configuration dialogs on a virtual system of the emulation library, through the dispatcher:
// what its capabilities and parameters allow, and a commit that it applies.
#include <gtest/gtest.h>

#include "QvTestConfigDialogs.h"
#include "QvTestLinks.h"
#include "QvTestProgram.h"
#include "RecordingUi.h"
#include "VirtualSine.h"

namespace qv::qvtest::test {
namespace {

TEST(RealStack, VirtualSystemDialogsOfferWhatItsCapabilitiesAllow) {
  ImportVirtualSine();
  ProgramLinks links;
  RecordingUi ui;
  Program p(links.hardware(), ui, ParseCommandLine("/disp /event"));
  ASSERT_EQ(p.InitializeSystems(), 0);
  ui.boxes.clear();
  const DialogContext context{p, ui, {}};

  // A virtual system has no filter table and no settable DC offset.
  SystemCalls calls(p);
  uint32_t word = 0;
  EXPECT_EQ(calls.Word(0xC0000, word), QV_E_INVALID_REQUEST);
  uint32_t size = 0;
  EXPECT_EQ(calls.Caps(0xA0001, nullptr, &size), QV_E_INVALID_REQUEST);
  ChannelDialog channel(context);
  channel.Open();
  EXPECT_FALSE(channel.At(1093).visible);
  EXPECT_FALSE(channel.At(1118).enabled);
  EXPECT_FALSE(channel.At(1027).items.empty());
  channel.Click(kIdOk);
  EXPECT_TRUE(channel.Ended());

  // Nor the trigger-out and clock-out parameters.
  AuxOutputsDialog aux(context);
  aux.Open();
  for (int id : {1166, 1167, 1178, kIdOk}) EXPECT_FALSE(aux.At(id).enabled) << id;

  // A negative pretrigger is a trigger delay the system applies.
  AcquisitionDialog acquisition(context);
  acquisition.Open();
  acquisition.Type(1075, "-500");
  acquisition.Click(kIdOk);
  EXPECT_EQ(p.State().acquisition.TriggerDelay, 500);
  AcquisitionDialog reopened(context);
  reopened.Open();
  EXPECT_EQ(reopened.At(1075).text, "-500");
  reopened.Close();

  TriggerDialog trigger(context);
  trigger.Open();
  EXPECT_EQ(trigger.At(1093).items.front().text, "Channel 1");
  trigger.Click(kIdOk);
  EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().caption << ": " << ui.boxes.front().text;
  p.OnClose();
}

}  // namespace
}  // namespace qv::qvtest::test
