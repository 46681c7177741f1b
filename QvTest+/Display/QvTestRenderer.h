// Draws the main window: one band per displayed channel with its grid, waveform (or histogram
// crosses) and centre line, the trigger marker, the histogram statistics and the status strip.
#pragma once

#include "QvTestCanvas.h"
#include "QvTestDisplayModel.h"
#include "QvTestProgram.h"

namespace qv::qvtest {

// Height of the status strip at the bottom of the window.
inline constexpr int kStatusStripHeight = 16;

// Paints the whole window, or with statusOnly the status strip alone. Erasing follows the
// persistence counter (0 erases, 1 keeps what was drawn, above 1 erases once and counts down), so
// the canvas must keep its contents between paints. Nothing is drawn while no system is open.
void PaintDisplay(Canvas& canvas, const Program& program, DisplayModel& display, bool statusOnly);

}  // namespace qv::qvtest
