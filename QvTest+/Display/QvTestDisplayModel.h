// The display settings of the main window and what follows from them: the zoom keys, the
// scrolling commands, persistence, the trigger marker's place, the order of histogram bins and the
// texts of the status strip. The renderer draws from this model; the shell feeds it keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QvTestProgram.h"
#include "QvTestUi.h"

namespace qv::qvtest {

// Pixels from one vertical grid line to the next: a horizontal division.
inline constexpr int kGridStep = 128;

struct DisplaySettings {
  uint16_t gain = 1;             // vertical zoom: 1 to 4096, powers of two
  uint16_t pixelsPerSample = 1;  // horizontal zoom in: 1 to 64, powers of two
  uint32_t samplesPerPixel = 1;  // horizontal zoom out, powers of two; one of the two is 1
  uint32_t position = 0;         // first sample shown, an index into each channel's valid data
  uint16_t persistence = 0;      // 0 erase before every paint; 1 never erase; above 1 erase once
  bool envelopeTicks = true;     // Alt+Q
  // Envelope mode of the on-board envelope tool, which sets both: drawn in light red with the
  // envelope count N.
  bool envelopeMode = false;
  uint32_t envelopeCount = 0;
  int width = 0;  // width of the drawing area, stored by every paint
};

// Samples in the histogram's display order: the 4096 bins from bin 2048 (the most negative value)
// up to 4095, then 0 up to 2047 (the most positive).
inline uint32_t HistogramBinAt(int64_t index) { return static_cast<uint32_t>((index + 2048) & 4095); }

class DisplayModel {
 public:
  enum class Scroll { Home, End, Left, Right, Left256, Right256, Left4096, Right4096, Trigger };

  explicit DisplayModel(const Program& program) : program_(program) {}

  DisplaySettings& Settings() { return settings_; }
  const DisplaySettings& Settings() const { return settings_; }

  // A zoom key: "*", "/", "+" or "-". True when the view changed and the window is to be repainted
  // (a persistence counter above 0 then erases the next paint once).
  bool OnKeyChar(char key);
  // Moves the first sample shown; true when it moved.
  bool ScrollTo(Scroll move);
  void ReturnToStart() { settings_.position = 0; }

  // The samples before the trigger (the trigger holdoff when positive) and the record's length.
  int64_t Pretrigger() const;
  int64_t RecordLength() const;
  // x of the trigger marker: none at pretrigger 0 or when the trigger lies left of the window.
  std::optional<int> TriggerMarkerX() const;

  // Texts of the status strip.
  std::string CounterText() const;  // display counter and status text
  std::string ScaleText() const;    // "HORZ: ... Samples/Div"
  std::string RateAndTimeText() const;
  // The two histogram lines (channels 1 and 2).
  std::string HistogramMaximaText() const;
  std::string HistogramCountsText() const;

  // Registers the scrolling, persistence and envelope-tick commands with the program, and the
  // return to the first sample whenever a system is opened.
  void InstallCommands(Program& program, IUserInterface& ui);

 private:
  const Program& program_;
  DisplaySettings settings_;
};

}  // namespace qv::qvtest
