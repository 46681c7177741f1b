// A canvas that keeps every drawing operation, so that tests can read what the display drew.
#pragma once

#include <string>
#include <vector>

#include "QvTestCanvas.h"

namespace qv::qvtest {

class RecordingCanvas : public Canvas {
 public:
  enum class Kind { Fill, Line, Polyline, Pixel, Text };
  struct Operation {
    Kind kind;
    Pen pen;                    // the pen in use (lines and polylines)
    std::vector<Point> points;  // Line: two; Polyline: all; Pixel and Text: one
    Rect rect;                  // Fill
    Rgb colour;                 // Fill, Pixel, Text
    std::string text;           // Text
    bool rightAligned = false;  // Text: points[0].x is the right end
  };

  RecordingCanvas(int width, int height) : width_(width), height_(height) {}

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void Fill(const Rect& rect, Rgb colour) override { ops.push_back({Kind::Fill, pen_, {}, rect, colour, {}}); }
  void SetPen(Pen pen) override { pen_ = pen; }
  void Line(Point from, Point to) override { ops.push_back({Kind::Line, pen_, {from, to}, {}, {}, {}}); }
  void Polyline(const std::vector<Point>& points) override { ops.push_back({Kind::Polyline, pen_, points, {}, {}, {}}); }
  void SetPixel(Point at, Rgb colour) override { ops.push_back({Kind::Pixel, pen_, {at}, {}, colour, {}}); }
  void Text(Point topLeft, const std::string& text, Rgb colour) override {
    ops.push_back({Kind::Text, pen_, {topLeft}, {}, colour, text});
  }
  void TextRight(int right, int top, const std::string& text, Rgb colour) override {
    ops.push_back({Kind::Text, pen_, {{right, top}}, {}, colour, text, true});
  }

  // The operations of one kind drawn with one pen.
  std::vector<Operation> With(Kind kind, Pen pen) const {
    std::vector<Operation> out;
    for (const auto& op : ops) {
      if (op.kind == kind && op.pen == pen) out.push_back(op);
    }
    return out;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      if (op.kind == Kind::Text) out.push_back(op.text);
    }
    return out;
  }

  std::vector<Operation> ops;

 private:
  int width_, height_;
  Pen pen_ = Pen::Waveform;
};

}  // namespace qv::qvtest
