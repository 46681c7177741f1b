/*
 * Render draws the display into the kept image and schedules a paint event, which copies the
 * exposed part to the screen. Attach and each resize render in full.
 */
#include "QvTestWaveformView.h"

#include <QPainter>
#include <QPaintEvent>

#include "QvTestPainterCanvas.h"
#include "QvTestRenderer.h"

namespace qv::qvtest {

void WaveformView::Attach(const Program& program, DisplayModel& display) {
  program_ = &program;
  display_ = &display;
  Render(false);
}

QRect WaveformView::StatusStrip() const {
  return QRect(0, height() - kStatusStripHeight, width(), kStatusStripHeight);
}

void WaveformView::Render(bool statusOnly) {
  // Also true on first use, when the image is still null. A new size moves the status strip, so a
  // status-only request becomes a full one.
  if (image_.size() != size()) {
    // The kept contents move into an image of the new size.
    QImage resized(size(), QImage::Format_RGB32);
    resized.fill(Qt::white);
    QPainter(&resized).drawImage(0, 0, image_);
    image_ = resized;
    statusOnly = false;
  }
  if (program_ && display_ && !image_.isNull()) {
    PainterCanvas canvas(image_);
    PaintDisplay(canvas, *program_, *display_, statusOnly);
  }
  if (statusOnly) {
    update(StatusStrip());
  } else {
    update();
  }
}

void WaveformView::resizeEvent(QResizeEvent*) { Render(false); }

void WaveformView::paintEvent(QPaintEvent* event) {
  QPainter(this).drawImage(event->rect(), image_, event->rect());
}

}  // namespace qv::qvtest
