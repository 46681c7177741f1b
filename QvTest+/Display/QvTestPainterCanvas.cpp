/*
 * Carries out the canvas operations with a QPainter opened on the caller's image. SetPen keeps the
 * chosen pen in pen_, and the operations that take their own colour switch the painter's pen for
 * one call and then put pen_ back. Lines and polylines therefore depend only on the last SetPen,
 * whatever text or pixels were drawn in between.
 */
#include "QvTestPainterCanvas.h"

#include <QFontDatabase>
#include <QPolygon>

namespace qv::qvtest {

namespace {

QColor Colour(Rgb c) { return QColor(c.r, c.g, c.b); }

QPen PenOf(Pen pen) {
  switch (pen) {
    case Pen::Waveform: return QPen(Qt::black, 1, Qt::SolidLine);
    case Pen::EnvelopeWaveform: return QPen(QColor(239, 111, 111), 1, Qt::SolidLine);
    case Pen::CentreLine: return QPen(QColor(255, 0, 0), 1, Qt::DashLine);
    case Pen::Grid: return QPen(QColor(0, 255, 0), 1, Qt::DotLine);
    case Pen::Marker: return QPen(QColor(255, 0, 255), 1, Qt::SolidLine);
  }
  return QPen(Qt::black);
}

}  // namespace

// The size is read once and the painter stays open on the image, so the image must outlive the
// canvas, and a resized image needs a new canvas.
PainterCanvas::PainterCanvas(QImage& image)
    : painter_(&image), width_(image.width()), height_(image.height()), pen_(PenOf(Pen::Waveform)) {
  // The system's font, at a size whose lines fit the 16-pixel status strip.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(12);
  painter_.setFont(font);
  painter_.setBackgroundMode(Qt::TransparentMode);
  painter_.setPen(pen_);
}

void PainterCanvas::Fill(const Rect& rect, Rgb colour) {
  painter_.fillRect(QRect(rect.left, rect.top, rect.Width(), rect.Height()), Colour(colour));
}

void PainterCanvas::SetPen(Pen pen) {
  pen_ = PenOf(pen);
  painter_.setPen(pen_);
}

void PainterCanvas::Line(Point from, Point to) { painter_.drawLine(from.x, from.y, to.x, to.y); }

void PainterCanvas::Polyline(const std::vector<Point>& points) {
  // A single point has no segment for drawPolyline to draw, so it is drawn as a point.
  if (points.size() == 1) return painter_.drawPoint(points[0].x, points[0].y);
  QPolygon polygon(static_cast<int>(points.size()));
  for (size_t i = 0; i < points.size(); ++i) polygon.setPoint(static_cast<int>(i), points[i].x, points[i].y);
  painter_.drawPolyline(polygon);
}

void PainterCanvas::SetPixel(Point at, Rgb colour) {
  painter_.setPen(Colour(colour));
  painter_.drawPoint(at.x, at.y);
  painter_.setPen(pen_);
}

void PainterCanvas::Text(Point topLeft, const std::string& text, Rgb colour) {
  painter_.setPen(Colour(colour));
  // Qt places text by its baseline, so the ascent is added to turn the given top into one.
  painter_.drawText(topLeft.x, topLeft.y + painter_.fontMetrics().ascent(), QString::fromStdString(text));
  painter_.setPen(pen_);
}

void PainterCanvas::TextRight(int right, int top, const std::string& text, Rgb colour) {
  const QString s = QString::fromStdString(text);
  Text({right - painter_.fontMetrics().horizontalAdvance(s), top}, text, colour);
}

}  // namespace qv::qvtest
