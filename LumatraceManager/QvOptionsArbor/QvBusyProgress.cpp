/*
 * Holds the state of a bar of blocks and turns it into rectangles to paint. Setters, called
 * directly or through OnMessage, change the state under mutex_; Step moves the position, also from
 * the thread that Start creates, and PaintPlan reads the result. Changes of look call Invalidate
 * after mutex_ is released. A second mutex, wakeMutex_, serves only the thread's sleep and its run
 * flag, so Stop can end a sleep at once.
 */
#include "QvBusyProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv::manager::arbor {

using dialogs::PaintStep;
using dialogs::Rect;
using dialogs::Rgb;

// At least one block, since the layout divides by the count. The factor 5 matches the initial
// stepsPerBlock_, so a count of 0 gives one block and 5 steps.
BusyProgressCtrl::BusyProgressCtrl(int blockCount, int position)
    : blockCount_(std::max(blockCount, 1)), position_(position), totalSteps_(blockCount_ * 5) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here.
BusyProgressCtrl::~BusyProgressCtrl() { Stop(); }

void BusyProgressCtrl::SetInvalidate(std::function<void()> invalidate) {
  std::lock_guard lock(mutex_);
  invalidate_ = std::move(invalidate);
}

// Copies the callback under the lock and calls it outside: a callback that asks for PaintPlan
// would otherwise lock mutex_ a second time and hang.
void BusyProgressCtrl::Invalidate() {
  std::function<void()> invalidate;
  {
    std::lock_guard lock(mutex_);
    invalidate = invalidate_;
  }
  if (invalidate) invalidate();
}

void BusyProgressCtrl::OnSize(int width, int height) {
  std::lock_guard lock(mutex_);
  clientWidth_ = width;
  clientHeight_ = height;
}

// The caller holds mutex_. One gap is counted per block, the last included: 100 pixels, 5 blocks
// and a gap of 1 give (100 - 5) / 5 = 19 pixels each.
void BusyProgressCtrl::RecalcLocked() {
  blockWidth_ = static_cast<double>(clientWidth_ - blockCount_ * gap_) / blockCount_;
  blockHeight_ = clientHeight_;
}

void BusyProgressCtrl::Recalc() {
  {
    std::lock_guard lock(mutex_);
    RecalcLocked();
  }
  Invalidate();
}

// totalSteps_ keeps its old value here; in smooth granularity a later SetStepsPerBlock or
// SetGranularity brings it into line.
bool BusyProgressCtrl::SetBlockCount(int count) {
  if (count < 1) return false;
  {
    std::lock_guard lock(mutex_);
    blockCount_ = count;
    RecalcLocked();
  }
  Invalidate();
  return true;
}

void BusyProgressCtrl::SetPosition(int position) {
  position_ = position;
  Invalidate();
}

void BusyProgressCtrl::SetGap(int pixels) {
  {
    std::lock_guard lock(mutex_);
    gap_ = pixels;
    RecalcLocked();
  }
  Invalidate();
}

void BusyProgressCtrl::SetInterval(int milliseconds) {
  std::lock_guard lock(mutex_);
  // At least 1 ms, so the animation thread sleeps between steps. A new value counts from the next
  // sleep on.
  interval_ = std::max(milliseconds, 1);
}

bool BusyProgressCtrl::SetRange(int low, int high) {
  if (high <= low) return false;
  std::lock_guard lock(mutex_);
  rangeLow_ = low;
  rangeHigh_ = high;
  return true;
}

void BusyProgressCtrl::SetMode(BusyMode mode) {
  // Before the lock is taken: Stop joins the thread, which needs mutex_ to finish its step, so
  // holding it here would deadlock.
  Stop();
  std::lock_guard lock(mutex_);
  mode_ = mode;
  if (mode == BusyMode::Progress) direction_ = 1;
}

void BusyProgressCtrl::SetStyle(BusyStyle style) {
  std::lock_guard lock(mutex_);
  style_ = style;
  if (mode_ != BusyMode::Busy) return;
  if (style == BusyStyle::WrapForward) direction_ = 1;
  if (style == BusyStyle::WrapBackward) direction_ = -1;
}

// Ignored outside busy mode. The position starts anew because it counts blocks in one granularity
// and steps in the other.
void BusyProgressCtrl::SetGranularity(BusyGranularity granularity) {
  std::lock_guard lock(mutex_);
  if (mode_ != BusyMode::Busy) return;
  granularity_ = granularity;
  if (granularity == BusyGranularity::Smooth) totalSteps_ = stepsPerBlock_ * blockCount_;
  ResetLocked();
}

void BusyProgressCtrl::SetStepsPerBlock(int steps) {
  BusyGranularity granularity;
  {
    std::lock_guard lock(mutex_);
    stepsPerBlock_ = std::max(steps, 1);
    granularity = granularity_;
  }
  // Called with mutex_ free, because SetGranularity locks it itself and the mutex is not
  // recursive.
  SetGranularity(granularity);
}

void BusyProgressCtrl::SetColour(Rgb BusyProgressCtrl::*field, Rgb colour) {
  {
    std::lock_guard lock(mutex_);
    this->*field = colour;
  }
  Invalidate();
}

void BusyProgressCtrl::SetBackColour(Rgb colour) { SetColour(&BusyProgressCtrl::backColour_, colour); }
void BusyProgressCtrl::SetBlockFill(Rgb colour) { SetColour(&BusyProgressCtrl::blockFill_, colour); }
void BusyProgressCtrl::SetBlockBorder(Rgb colour) { SetColour(&BusyProgressCtrl::blockBorder_, colour); }
void BusyProgressCtrl::SetHighlightFill(Rgb colour) { SetColour(&BusyProgressCtrl::highlightFill_, colour); }
void BusyProgressCtrl::SetHighlightBorder(Rgb colour) { SetColour(&BusyProgressCtrl::highlightBorder_, colour); }

void BusyProgressCtrl::UseSystemColour(bool use) {
  {
    std::lock_guard lock(mutex_);
    useSystemColour_ = use;
    if (use) backColour_ = kButtonFace;
  }
  Invalidate();
}

void BusyProgressCtrl::OnSystemColourChange() {
  {
    std::lock_guard lock(mutex_);
    if (!useSystemColour_) return;
    backColour_ = kButtonFace;
  }
  Invalidate();
}

// The number of positions in the current unit: 5 blocks of 5 steps give 5 by block and 25 when
// smooth.
int BusyProgressCtrl::EndLocked() const { return granularity_ == BusyGranularity::Block ? blockCount_ : totalSteps_; }

void BusyProgressCtrl::ResetLocked() {
  if (mode_ == BusyMode::Busy && style_ == BusyStyle::WrapBackward) {
    // One past the last position, so the first Step lands on the last one: 5 becomes 4.
    position_ = EndLocked();
    direction_ = -1;
  } else {
    position_ = 0;
    direction_ = 1;
  }
}

void BusyProgressCtrl::Reset() {
  std::lock_guard lock(mutex_);
  ResetLocked();
}

int BusyProgressCtrl::Direction() const {
  std::lock_guard lock(mutex_);
  return direction_;
}

void BusyProgressCtrl::Step() {
  {
    std::lock_guard lock(mutex_);
    int position = position_;
    if (mode_ == BusyMode::Busy) {
      const int end = EndLocked();
      switch (style_) {
        case BusyStyle::Bounce:
          // The order of the two tests matters with a single block: at position 0 both hold, and
          // the second wins, so the position goes to 1 and not below 0.
          if (position >= end - 1) direction_ = -1;
          if (position <= 0) direction_ = 1;
          break;
        case BusyStyle::WrapForward:
          // Set to -1 so that the common addition below gives 0: with 5 positions, 4 is followed
          // by 0.
          if (position + 1 == end) position = -1;
          break;
        case BusyStyle::WrapBackward:
          // Set to the end so that the addition of -1 gives the last position: with 5 positions, 0
          // is followed by 4.
          if (position == 0) position = end;
          break;
      }
    }
    position_ = position + direction_;
  }
  Invalidate();
}

void BusyProgressCtrl::Start() {
  {
    std::lock_guard lock(mutex_);
    if (mode_ != BusyMode::Busy) return;
  }
  Stop();
  // Set after Stop, which clears it, and before the thread exists, since Animate returns at once
  // when it reads false.
  running_ = true;
  thread_ = std::thread([this] { Animate(); });
}

void BusyProgressCtrl::Animate() {
  while (running_) {
    Step();
    int interval;
    {
      std::lock_guard lock(mutex_);
      interval = interval_;
    }
    std::unique_lock lock(wakeMutex_);
    // Sleeps one interval unless Stop clears the flag; the predicate also keeps a chance wake-up
    // from shortening the step.
    wake_.wait_for(lock, std::chrono::milliseconds(interval), [this] { return !running_; });
  }
}

// Waits for a step in progress, its repaint callback included, so that callback must not wait for
// the caller of Stop, and the animation thread must not call it. A second call finds no thread to
// join and returns.
void BusyProgressCtrl::Stop() {
  {
    std::lock_guard lock(wakeMutex_);
    running_ = false;
  }
  if (!thread_.joinable()) return;
  wake_.notify_all();
  thread_.join();
}

intptr_t BusyProgressCtrl::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const int value = static_cast<int>(wParam);
  // Red is the low byte: 0x102030 becomes {0x30, 0x20, 0x10}.
  const auto colour = [wParam] { return Rgb{uint8_t(wParam & 0xFF), uint8_t((wParam >> 8) & 0xFF), uint8_t((wParam >> 16) & 0xFF)}; };
  switch (message) {
    case BPM_SETBLOCKCOUNT: SetBlockCount(value); break;
    case BPM_SETPOSITION: SetPosition(value); break;
    case BPM_SETGAP: SetGap(value); break;
    case BPM_SETINTERVAL: SetInterval(value); break;
    case BPM_SETRANGE: SetRange(value, static_cast<int>(lParam)); break;
    case BPM_SETMODE: SetMode(static_cast<BusyMode>(value)); break;
    case BPM_START: Start(); break;
    case BPM_END: Stop(); break;
    case BPM_STEP: Step(); break;
    case BPM_SETSTYLE: SetStyle(static_cast<BusyStyle>(value)); break;
    case BPM_SETGRANULARITY: SetGranularity(static_cast<BusyGranularity>(value)); break;
    case BPM_SETSTEPSPERBLOCK: SetStepsPerBlock(value); break;
    case BPM_SETBACKCOLOUR: SetBackColour(colour()); break;
    case BPM_SETBLOCKFILL: SetBlockFill(colour()); break;
    case BPM_SETBLOCKBORDER: SetBlockBorder(colour()); break;
    case BPM_SETHIGHLIGHTFILL: SetHighlightFill(colour()); break;
    case BPM_SETHIGHLIGHTBORDER: SetHighlightBorder(colour()); break;
    case BPM_RECALC: Recalc(); break;
    case BPM_RESET: Reset(); break;
    case BPM_USESYSTEMCOLOUR: UseSystemColour(wParam != 0); break;
    default: break;
  }
  return 0;
}

// By block, the block at the position is highlighted; smooth, the row fills from the left with
// whole blocks and a strip.
std::vector<PaintStep> BusyProgressCtrl::PaintPlan() const {
  std::lock_guard lock(mutex_);
  std::vector<PaintStep> plan{{Rect{0, 0, clientWidth_, clientHeight_}, backColour_, std::nullopt}};
  const int position = position_;
  const bool busy = mode_ == BusyMode::Busy;
  const bool byBlock = busy && granularity_ == BusyGranularity::Block;
  const bool smooth = (busy && granularity_ == BusyGranularity::Smooth) || mode_ == BusyMode::Progress;
  if (!byBlock && !smooth) return plan;
  const double end = busy ? totalSteps_ : rangeHigh_ - rangeLow_;
  // The filled part in blocks: position 12 of 25 steps over 5 blocks gives 2.4, so two blocks are
  // full and the third, 19 pixels wide, gets a strip of 7 pixels (7.6 cut).
  const double fraction = smooth ? position / end * blockCount_ : 0;
  const int whole = static_cast<int>(std::floor(fraction));
  for (int i = 0; i < blockCount_; ++i) {
    const double left = i * (blockWidth_ + gap_);
    // Both edges are rounded from the exact position, so rounding errors do not add up along the
    // row.
    const Rect block{static_cast<int>(std::lround(left)), 0, static_cast<int>(std::lround(left + blockWidth_)),
                     static_cast<int>(std::lround(blockHeight_))};
    const bool highlighted = smooth ? i < whole : i == position;
    plan.push_back(highlighted ? PaintStep{block, highlightFill_, highlightBorder_} : PaintStep{block, blockFill_, blockBorder_});
    const int partial = static_cast<int>((fraction - whole) * blockWidth_);
    if (smooth && i == whole && partial != 0) {
      // Inside the border, never beyond one pixel short of the block's right edge.
      const Rect strip{block.left + 1, block.top + 1, std::min(block.left + 1 + partial, block.right - 1), block.bottom - 1};
      plan.push_back(PaintStep{strip, highlightFill_, std::nullopt});
    }
  }
  return plan;
}

}  // namespace qv::manager::arbor
