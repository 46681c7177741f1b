// The surface the waveform display draws on: lines, polylines, pixels, filled rectangles and text
// with the pens and brushes of the main window. The Qt painter canvas draws into the window's
// backing image; the recording canvas keeps every operation for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvDialogGeometry.h"

namespace qv::qvtest {

using dialogs::Rect;
using dialogs::Rgb;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kLightGrey{192, 192, 192};
inline constexpr Rgb kMagenta{255, 0, 255};
inline constexpr Rgb kRateTextColour{0, 47, 79};

// The pens the window creates with itself.
enum class Pen {
  Waveform,          // black, solid
  EnvelopeWaveform,  // RGB(239,111,111), solid
  CentreLine,        // RGB(255,0,0), dashed
  Grid,              // RGB(0,255,0), dotted
  Marker,            // RGB(255,0,255), solid: trigger marker and histogram crosses
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;

  virtual void Fill(const Rect& rect, Rgb colour) = 0;
  virtual void SetPen(Pen pen) = 0;
  // Lines and polylines with the current pen.
  virtual void Line(Point from, Point to) = 0;
  virtual void Polyline(const std::vector<Point>& points) = 0;
  virtual void SetPixel(Point at, Rgb colour) = 0;
  // Text in the system's variable-width font with a transparent background; top-left at the point.
  virtual void Text(Point topLeft, const std::string& text, Rgb colour) = 0;
  // The same, right-aligned: the text ends at x = right.
  virtual void TextRight(int right, int top, const std::string& text, Rgb colour) = 0;
};

}  // namespace qv::qvtest
