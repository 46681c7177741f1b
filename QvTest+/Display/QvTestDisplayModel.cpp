/*
 * Holds the view state of the main window and turns keys and scroll commands into changes of it.
 * OnKeyChar and ScrollTo edit the shared settings and report whether anything changed, which the
 * scroll commands partly use to decide on a repaint. The marker and text methods compute their
 * results afresh from those settings and the program's state on each call, so they need no update
 * step. InstallCommands ties the model to the program's command table.
 */
#include "QvTestDisplayModel.h"

#include <algorithm>
#include <cstdio>

#include "QvTestCommandIds.h"

namespace qv::qvtest {

namespace {

constexpr uint16_t kMaxGain = 4096;
constexpr uint16_t kMaxPixelsPerSample = 64;
// The highest power of two a uint32_t holds; doubling it once more would wrap to 0, and this value
// is used as a divisor.
constexpr uint32_t kMaxSamplesPerPixel = 0x80000000u;
constexpr int64_t kEndWindow = 256;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  // snprintf returns the length the full text would have had, or a negative value on error. The
  // clamp turns these into at most 255 characters or an empty string, so the copy never reads past
  // the buffer.
  const int n = std::snprintf(text, sizeof text, format, args...);
  return std::string(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

}  // namespace

int64_t DisplayModel::Pretrigger() const { return std::max<int64_t>(program_.State().acquisition.TriggerHoldoff, 0); }

// With Depth 1000 a holdoff of 200 gives 1200 samples, while a holdoff of -50 adds nothing and
// gives 1000.
int64_t DisplayModel::RecordLength() const { return program_.State().acquisition.Depth + Pretrigger(); }

bool DisplayModel::OnKeyChar(char key) {
  DisplaySettings& d = settings_;
  const DisplaySettings before = d;
  switch (key) {
    case '*':
      if (d.gain < kMaxGain) d.gain *= 2;
      break;
    case '/':
      if (d.gain > 1) d.gain /= 2;
      break;
    case '+':
      // Zooming in first undoes any zoom out and only then widens the samples, which keeps at
      // least one of the two factors at 1. The minus key mirrors this.
      if (d.samplesPerPixel > 1) {
        d.samplesPerPixel /= 2;
      } else if (d.pixelsPerSample < kMaxPixelsPerSample) {
        d.pixelsPerSample *= 2;
      }
      break;
    case '-':
      if (d.pixelsPerSample > 1) {
        // Zooming out stops once the record fits the width: 4000 samples on 1000 pixels go from 1
        // to 2 to 4 samples per pixel, and then 4000 > 4000 fails.
        d.pixelsPerSample /= 2;
      } else if (RecordLength() > int64_t{d.width} * d.samplesPerPixel && d.samplesPerPixel < kMaxSamplesPerPixel) {
        d.samplesPerPixel *= 2;
      }
      break;
    default: return false;
  }
  // A key pressed at its limit changes nothing, so it neither asks for a repaint nor touches the
  // persistence counter.
  if (d.gain == before.gain && d.pixelsPerSample == before.pixelsPerSample &&
      d.samplesPerPixel == before.samplesPerPixel) {
    return false;
  }
  if (d.persistence > 0) ++d.persistence;
  return true;
}

bool DisplayModel::ScrollTo(Scroll move) {
  const ProgramState& s = program_.State();
  const int64_t length = s.data[0].validLength;  // the first channel's
  const int64_t step = settings_.samplesPerPixel;
  const int64_t p = settings_.position;
  int64_t next = p;
  const auto right = [&](int64_t by) {
    // A jump right that would reach the last 256 samples is refused, not shortened. With length
    // 10000 and position 9000, 256 more is taken (9256 < 9744) but 4096 more is not. The jumps
    // left stop at 0 instead.
    if (p + by < length - kEndWindow) next = p + by;
  };
  switch (move) {
    case Scroll::Home: next = 0; break;
    case Scroll::End:
      // This test also keeps the result above 0 for data of 256 samples or fewer.
      if (length - p > kEndWindow) next = length - kEndWindow;
      break;
    case Scroll::Left:
      if (p >= step) next = p - step;
      break;
    case Scroll::Right:
      if (p + 1 < length - step) next = p + step;
      break;
    case Scroll::Left256: next = std::max<int64_t>(p - 256 * step, 0); break;
    case Scroll::Left4096: next = std::max<int64_t>(p - 4096 * step, 0); break;
    case Scroll::Right256: right(256 * step); break;
    case Scroll::Right4096: right(4096 * step); break;
    case Scroll::Trigger: next = Pretrigger(); break;
  }
  next = std::clamp<int64_t>(next, 0, UINT32_MAX);
  if (next == p) return false;
  settings_.position = static_cast<uint32_t>(next);
  return true;
}

std::optional<int> DisplayModel::TriggerMarkerX() const {
  const int64_t pretrigger = Pretrigger();
  if (pretrigger <= 0 || settings_.position >= pretrigger) return std::nullopt;
  // Multiplying before dividing keeps the precision: 80 samples before the trigger lie at x 320
  // with 4 pixels per sample, and at x 10 with 8 samples per pixel.
  const int64_t x = (pretrigger - settings_.position) * settings_.pixelsPerSample / settings_.samplesPerPixel;
  return static_cast<int>(std::min<int64_t>(x, INT32_MAX));
}

std::string DisplayModel::CounterText() const {
  const ProgramState& s = program_.State();
  return Format("%04lld %s", static_cast<long long>(s.displayCounter), s.statusText.c_str());
}

std::string DisplayModel::ScaleText() const {
  return Format("HORZ: %lld Samples/Div",
                static_cast<long long>(settings_.samplesPerPixel * int64_t{kGridStep} / settings_.pixelsPerSample));
}

std::string DisplayModel::RateAndTimeText() const {
  const ProgramState& s = program_.State();
  const QVACQUISITIONCONFIG& a = s.acquisition;
  // An external clock with a skip word shows the rate it yields.
  int64_t rate = a.SampleRate;
  if (a.ExtClock && a.ExtClockParam != 0) rate = rate * 1000 / a.ExtClockParam;
  std::string text;
  if (rate >= 1000000000) {
    text = Format("| SR=%d GS/s   |  ", static_cast<int>(rate / 1000000000));
  } else if (rate >= 1000000) {
    text = Format("| SR=%d MS/s   |  ", static_cast<int>(rate / 1000000));
  } else if (rate >= 1000) {
    text = Format("| SR=%d KS/s   |  ", static_cast<int>(rate / 1000));
  }
  // Without a measured time the rate is left out, which also avoids dividing by zero.
  if (s.transferTimeUs == 0) return text + Format("TxTime =  %.3f msecs", 0.0);
  const double bytes = static_cast<double>(RecordLength()) * std::max<uint32_t>(a.SampleSize, 1);
  return text + Format("TxTime = %.3f msecs (%.3f MB/s)", s.transferTimeUs / 1000,
                       bytes * 1000 / s.transferTimeUs * 1000 / 1048576);
}

std::string DisplayModel::HistogramMaximaText() const {
  const HistogramStats& a = program_.State().data[0].stats;
  const HistogramStats& b = program_.State().data[1].stats;
  return Format("MAX1=%10u   TOTAL1=%10u,      MAX2=%10u   TOTAL2=%10u", a.maximum, a.total, b.maximum, b.total);
}

std::string DisplayModel::HistogramCountsText() const {
  const HistogramStats& a = program_.State().data[0].stats;
  const HistogramStats& b = program_.State().data[1].stats;
  return Format("PosCount1=%10u   NegCount1=%10u,      PosCount2=%10u   NegCount2=%10u", a.positive, a.negative,
                b.positive, b.negative);
}

void DisplayModel::InstallCommands(Program& program, IUserInterface& ui) {
  program.SetCommand(ID_PERSISTENCE_ON, [this] { settings_.persistence = 1; }, false);
  program.SetCommand(ID_PERSISTENCE_OFF, [this] { settings_.persistence = 0; }, false);
  program.SetCommand(ID_ENVELOPE_TICKS, [this] { settings_.envelopeTicks = !settings_.envelopeTicks; }, false);
  const struct {
    int command;
    Scroll move;
  } scrolls[] = {
      {ID_SCROLL_HOME, Scroll::Home},           {ID_SCROLL_END, Scroll::End},
      {ID_SCROLL_LEFT, Scroll::Left},           {ID_SCROLL_RIGHT, Scroll::Right},
      {ID_SCROLL_LEFT_256, Scroll::Left256},    {ID_SCROLL_RIGHT_256, Scroll::Right256},
      {ID_SCROLL_LEFT_4096, Scroll::Left4096},  {ID_SCROLL_RIGHT_4096, Scroll::Right4096},
      {ID_SCROLL_TRIGGER, Scroll::Trigger},
  };
  for (const auto& row : scrolls) {
    // The handlers keep this, program and ui by reference, so all three must outlive the
    // registered commands. The move is copied because the table is local to this method.
    program.SetCommand(
        row.command,
        [this, &program, &ui, move = row.move] {
          const bool moved = ScrollTo(move);
          // Home, End and Ctrl+Home show their move also during continuous acquisition.
          const bool jump = move == Scroll::Home || move == Scroll::End || move == Scroll::Trigger;
          if (jump ? moved : !program.State().continuous) ui.RequestRepaint(false);
        },
        false);
  }
  program.AddSystemOpenedListener([this] { ReturnToStart(); });
}

}  // namespace qv::qvtest
