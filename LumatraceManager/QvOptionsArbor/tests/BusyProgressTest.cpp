// The busy bar: its steps in each style and granularity, its paint plan, the animation thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "QvBusyProgress.h"

namespace qv::manager::arbor {
namespace {

using dialogs::PaintStep;
using dialogs::Rect;
using dialogs::Rgb;

constexpr Rgb kHighlight{190, 220, 255};

std::vector<int> Positions(BusyProgressCtrl& bar, int steps) {
  std::vector<int> positions;
  for (int i = 0; i < steps; ++i) {
    bar.Step();
    positions.push_back(bar.Position());
  }
  return positions;
}

TEST(BusyProgress, StepsByStyleAndGranularity) {
  struct Case {
    const char* name;
    int blocks;
    BusyStyle style;
    BusyGranularity granularity;
    int stepsPerBlock;
    std::vector<int> expected;  // positions after each step, from the reset position
  } cases[] = {
      {"bounce, blocks", 4, BusyStyle::Bounce, BusyGranularity::Block, 5, {1, 2, 3, 2, 1, 0, 1}},
      {"wrap forward, blocks", 3, BusyStyle::WrapForward, BusyGranularity::Block, 5, {1, 2, 0, 1, 2, 0}},
      {"wrap backward, blocks", 3, BusyStyle::WrapBackward, BusyGranularity::Block, 5, {2, 1, 0, 2, 1, 0}},
      {"bounce, smooth", 1, BusyStyle::Bounce, BusyGranularity::Smooth, 3, {1, 2, 1, 0, 1}},
      {"wrap forward, smooth", 1, BusyStyle::WrapForward, BusyGranularity::Smooth, 3, {1, 2, 0, 1}},
      {"wrap backward, smooth", 1, BusyStyle::WrapBackward, BusyGranularity::Smooth, 3, {2, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusyProgressCtrl bar(c.blocks, 0);
    bar.SetStyle(c.style);
    bar.SetStepsPerBlock(c.stepsPerBlock);
    bar.SetGranularity(c.granularity);
    EXPECT_EQ(Positions(bar, static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(BusyProgress, TwentyBlocksWrapToTheFirst) {
  BusyProgressCtrl bar(20, 0);
  bar.SetStyle(BusyStyle::WrapForward);
  const std::vector<int> positions = Positions(bar, 21);
  EXPECT_EQ(positions[18], 19);
  EXPECT_EQ(positions[19], 0);
  EXPECT_EQ(positions[20], 1);
}

TEST(BusyProgress, OneSmoothBlockFillsOverFiftyStepsAndEmptiesAgain) {
  BusyProgressCtrl bar(1, 0);
  bar.OnSize(101, 14);
  bar.Recalc();
  bar.SetStepsPerBlock(50);
  bar.SetGranularity(BusyGranularity::Smooth);
  const std::vector<int> positions = Positions(bar, 100);
  EXPECT_EQ(positions[48], 49);
  EXPECT_EQ(positions[49], 48);
  EXPECT_EQ(positions[96], 1);
  EXPECT_EQ(positions[97], 0);
  EXPECT_EQ(positions[98], 1);

  // At 25 of 50 steps half the block is filled: a strip of (f - g) x block width inside its border.
  bar.SetPosition(25);
  const std::vector<PaintStep> plan = bar.PaintPlan();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0], (PaintStep{Rect{0, 0, 101, 14}, kButtonFace, std::nullopt}));
  EXPECT_EQ(plan[1], (PaintStep{Rect{0, 0, 100, 14}, Rgb{160, 190, 220}, Rgb{50, 90, 135}}));
  EXPECT_EQ(plan[2], (PaintStep{Rect{1, 1, 51, 13}, kHighlight, std::nullopt}));
  // Full: the strip stops one pixel short of the right edge.
  bar.SetPosition(49);
  EXPECT_EQ(bar.PaintPlan().back().rect.right, 99);
}

TEST(BusyProgress, PaintPlans) {
  // Block granularity: the block at the position is highlighted.
  BusyProgressCtrl blocks(4, 2);
  blocks.OnSize(43, 10);
  blocks.Recalc();  // (43 - 4 x 1) / 4 = 9.75 wide
  auto plan = blocks.PaintPlan();
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[3].fill, kHighlight);
  EXPECT_EQ(plan[3].rect.left, 22);  // 2 x 10.75 rounded
  EXPECT_EQ(plan[1].fill, (Rgb{160, 190, 220}));

  // Progress mode: blocks below the fraction highlighted, the next one partly filled.
  BusyProgressCtrl progress(4, 0);
  progress.OnSize(44, 10);
  progress.SetGap(0);  // 11 wide
  progress.SetMode(BusyMode::Progress);
  ASSERT_TRUE(progress.SetRange(0, 80));
  progress.SetPosition(30);  // f = 1.5
  plan = progress.PaintPlan();
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan[1].fill, kHighlight);
  EXPECT_EQ(plan[2].fill, (Rgb{160, 190, 220}));
  EXPECT_EQ(plan[3], (PaintStep{Rect{12, 1, 17, 9}, kHighlight, std::nullopt}));

  // Another granularity draws the background alone.
  BusyProgressCtrl other(4, 0);
  other.OnMessage(BPM_SETGRANULARITY, 3, 0);
  EXPECT_EQ(other.PaintPlan().size(), 1u);
}

TEST(BusyProgress, ZeroBlocksAndEmptyRangesAreRefused) {
  BusyProgressCtrl bar(0, 0);
  bar.OnSize(40, 10);
  bar.Recalc();
  EXPECT_FALSE(bar.SetBlockCount(0));
  EXPECT_FALSE(bar.SetRange(5, 5));
  EXPECT_FALSE(bar.SetRange(6, 5));
  bar.SetMode(BusyMode::Progress);
  bar.SetPosition(3);
  EXPECT_EQ(bar.PaintPlan().size(), 3u);  // one block of a 0..100 range, partly filled
}

TEST(BusyProgress, TheAnimationThreadStepsAndAsksForRepaints) {
  BusyProgressCtrl bar(20, 0);
  std::atomic<int> repaints = 0;
  bar.SetInvalidate([&] { ++repaints; });
  bar.SetInterval(1);
  bar.Start();
  EXPECT_TRUE(bar.Running());
  while (repaints < 5) std::this_thread::yield();
  bar.Start();  // a running thread is stopped first
  bar.OnMessage(BPM_END, 0, 0);
  EXPECT_FALSE(bar.Running());
  // Each step asked for one repaint, and the bar stands where as many steps by hand would put it
  // (a loaded machine may let the thread bounce back to the first block before it stops).
  BusyProgressCtrl byHand(20, 0);
  Positions(byHand, repaints);
  EXPECT_EQ(bar.Position(), byHand.Position());

  // Progress mode does not animate; stopping without a start only clears the flag.
  BusyProgressCtrl progress(20, 0);
  progress.SetMode(BusyMode::Progress);
  progress.Start();
  EXPECT_FALSE(progress.Running());
  progress.Stop();
  EXPECT_EQ(progress.Position(), 0);
}

}  // namespace
}  // namespace qv::manager::arbor
