// The drawing area of the main window. The display is rendered into a backing image whenever the
// program asks for a repaint (outside the paint handler, so that persistence can keep what was
// drawn and a status-strip repaint leaves the waveforms as they are); painting copies the image.
#pragma once

#include <QImage>
#include <QWidget>

#include "QvTestDisplayModel.h"
#include "QvTestProgram.h"

namespace qv::qvtest {

class WaveformView : public QWidget {
 public:
  explicit WaveformView(QWidget* parent) : QWidget(parent) {}

  void Attach(const Program& program, DisplayModel& display);
  // The status strip's rectangle (bottom 16 pixels).
  QRect StatusStrip() const;
  // Renders the window (statusOnly: the status strip) into the backing image and has the changed
  // part copied to the screen.
  void Render(bool statusOnly);
  // The backing image (tests mark it to see what a repaint keeps).
  QImage& Image() { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  const Program* program_ = nullptr;
  DisplayModel* display_ = nullptr;
  QImage image_;
};

}  // namespace qv::qvtest
