// The busy progress bar: a row of blocks in which a highlight moves while work of unknown length
// goes on, driven by an animation thread of its own so that it keeps moving while the GUI thread is
// busy; or an ordinary progress bar. Without a toolkit: the dialog that shows it draws its paint
// plan, and the animation thread asks the GUI thread to repaint.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "QvDialogModel.h"

namespace qv::manager::arbor {

enum class BusyMode : int { Busy = 1, Progress = 2 };
enum class BusyStyle : int { Bounce = 1, WrapForward = 2, WrapBackward = 4 };
enum class BusyGranularity : int { Block = 1, Smooth = 2 };

// The control messages of the bar (WM_USER + n); the member functions do the same.
inline constexpr uint32_t kWmUser = 0x0400;
enum BusyProgressMessage : uint32_t {
  BPM_SETBLOCKCOUNT = kWmUser + 1,
  BPM_SETPOSITION,
  BPM_SETGAP,
  BPM_SETINTERVAL,
  BPM_SETRANGE,
  BPM_SETMODE,
  BPM_START,
  BPM_END,
  BPM_STEP,
  BPM_SETSTYLE,
  BPM_SETGRANULARITY,
  BPM_SETSTEPSPERBLOCK,
  BPM_SETBACKCOLOUR,
  BPM_SETBLOCKFILL,
  BPM_SETBLOCKBORDER,
  BPM_SETHIGHLIGHTFILL,
  BPM_SETHIGHLIGHTBORDER,
  BPM_RECALC,
  BPM_RESET,
  BPM_USESYSTEMCOLOUR,
};

// The button-face colour of the system's scheme.
inline constexpr dialogs::Rgb kButtonFace{240, 240, 240};

class BusyProgressCtrl {
 public:
  BusyProgressCtrl(int blockCount, int position);
  // Stops the animation.
  ~BusyProgressCtrl();
  BusyProgressCtrl(const BusyProgressCtrl&) = delete;
  BusyProgressCtrl& operator=(const BusyProgressCtrl&) = delete;

  // Called (from any thread) when the bar's look changed: the GUI thread repaints.
  void SetInvalidate(std::function<void()> invalidate);

  // The control's client size changed (WM_SIZE); the layout follows only with Recalc, the block
  // count or the gap.
  void OnSize(int width, int height);
  // The layout of the blocks over the client size.
  void Recalc();

  // A block count below 1 is refused (false).
  bool SetBlockCount(int count);
  void SetPosition(int position);
  void SetGap(int pixels);
  void SetInterval(int milliseconds);
  // A range of zero width, or reversed, is refused (false): painting divides by its width.
  bool SetRange(int low, int high);
  void SetMode(BusyMode mode);
  void SetStyle(BusyStyle style);
  void SetGranularity(BusyGranularity granularity);
  void SetStepsPerBlock(int steps);
  void SetBackColour(dialogs::Rgb colour);
  void SetBlockFill(dialogs::Rgb colour);
  void SetBlockBorder(dialogs::Rgb colour);
  void SetHighlightFill(dialogs::Rgb colour);
  void SetHighlightBorder(dialogs::Rgb colour);
  void UseSystemColour(bool use);
  // The system's colours changed (WM_SYSCOLORCHANGE).
  void OnSystemColourChange();
  void Reset();
  // One animation step.
  void Step();

  // Busy mode only: starts the animation thread (after stopping one that runs).
  void Start();
  // Stops the animation thread; without one only clears the run flag.
  void Stop();
  bool Running() const { return running_; }

  // The control messages; each answers 0.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

  int Position() const { return position_; }
  int Direction() const;
  // What a paint draws: the background over the client area, then the blocks.
  std::vector<dialogs::PaintStep> PaintPlan() const;

 private:
  void SetColour(dialogs::Rgb BusyProgressCtrl::*field, dialogs::Rgb colour);
  void RecalcLocked();
  void ResetLocked();
  int EndLocked() const;
  void Invalidate();
  void Animate();

  mutable std::mutex mutex_;
  int blockCount_;
  int direction_ = 1;
  std::atomic<int> position_;  // moved by the animation thread, read by painting
  int clientWidth_ = 0, clientHeight_ = 0;
  int gap_ = 1;
  double blockWidth_ = 0, blockHeight_ = 0;
  int interval_ = 100;
  BusyMode mode_ = BusyMode::Busy;
  int rangeLow_ = 0, rangeHigh_ = 100;
  bool useSystemColour_ = true;
  BusyStyle style_ = BusyStyle::Bounce;
  BusyGranularity granularity_ = BusyGranularity::Block;
  int stepsPerBlock_ = 5;
  int totalSteps_;
  dialogs::Rgb backColour_ = kButtonFace;
  dialogs::Rgb blockFill_{160, 190, 220};
  dialogs::Rgb blockBorder_{50, 90, 135};
  dialogs::Rgb highlightFill_{190, 220, 255};
  dialogs::Rgb highlightBorder_{50, 90, 135};
  std::function<void()> invalidate_;

  std::atomic<bool> running_ = false;
  std::thread thread_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
};

}  // namespace qv::manager::arbor
