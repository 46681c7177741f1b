// The canvas on a Qt image: the main window renders into its backing image through it, outside the
// paint handler, and the paint handler only copies the image to the screen.
#pragma once

#include <QImage>
#include <QPainter>

#include "QvTestCanvas.h"

namespace qv::qvtest {

class PainterCanvas : public Canvas {
 public:
  // Draws into image while the canvas lives.
  explicit PainterCanvas(QImage& image);

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void Fill(const Rect& rect, Rgb colour) override;
  void SetPen(Pen pen) override;
  void Line(Point from, Point to) override;
  void Polyline(const std::vector<Point>& points) override;
  void SetPixel(Point at, Rgb colour) override;
  void Text(Point topLeft, const std::string& text, Rgb colour) override;
  void TextRight(int right, int top, const std::string& text, Rgb colour) override;

 private:
  QPainter painter_;
  int width_, height_;
  QPen pen_;
};

}  // namespace qv::qvtest
