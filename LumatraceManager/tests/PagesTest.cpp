// The page interface: registered messages, messages sent from other threads, status reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "QvManagerPages.h"

namespace qv::manager {
namespace {

using ::testing::ElementsAre;

TEST(Pages, RegisteredMessagesNumberEachNameOnce) {
  const uint32_t apply = UwmApply();
  EXPECT_GE(apply, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage("UWM_VESK_APPLY"), apply);
  EXPECT_NE(UwmSystemReset(), apply);
  EXPECT_NE(UwmStatusReport(), UwmUpdateFpgaList());
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

// A window that keeps the lines it is sent and the threads it was sent them on.
class LineWindow : public MessageWindow {
 public:
  intptr_t OnMessage(uint32_t message, uintptr_t, intptr_t lParam) override {
    if (message != UwmStatusReport()) return 0;
    lines.push_back(*reinterpret_cast<const std::string*>(lParam));
    onGuiThread.push_back(OnGuiThread());
    return 7;
  }
  std::vector<std::string> lines;
  std::vector<bool> onGuiThread;
};

TEST(Pages, StatusReportsFromAWorkerArriveOnTheGuiThreadInOrder) {
  SetGuiThread({});
  LineWindow window;
  TopLevelWindow shown(window);
  BroadcastStatusReport("first");
  intptr_t answer = 0;
  const std::string sent = "sent";
  std::thread worker([&] {
    BroadcastStatusReport("from the worker");
    answer = SendMessage(&window, UwmStatusReport(), 0, reinterpret_cast<intptr_t>(&sent));
  });
  // The GUI thread takes its messages while it waits for the worker.
  while (window.lines.size() < 3) DeliverPendingMessages();
  worker.join();
  EXPECT_THAT(window.lines, ElementsAre("first", "from the worker", "sent"));
  EXPECT_THAT(window.onGuiThread, ElementsAre(true, true, true));
  EXPECT_EQ(answer, 7);
}

TEST(Pages, AWindowThatGoesAwayAnswersTheMessagesWaitingForIt) {
  SetGuiThread({});
  auto window = std::make_unique<LineWindow>();
  auto shown = std::make_unique<TopLevelWindow>(*window);
  std::thread worker([] { BroadcastStatusReport("late"); });
  // The worker's message waits for delivery; the window closes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shown.reset();
  worker.join();
  EXPECT_TRUE(window->lines.empty());
}

}  // namespace
}  // namespace qv::manager
