// The drawing area of the main window: one band per displayed channel with its waveform, and the
// status strip at the bottom.
#pragma once

#include <QWidget>

#include "QvTestProgram.h"

namespace qv::qvtest {

class WaveformView : public QWidget {
 public:
  explicit WaveformView(QWidget* parent) : QWidget(parent) {}

  void Attach(const Program& program) { program_ = &program; }
  // The status strip's rectangle (bottom 16 pixels).
  QRect StatusStrip() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void PaintChannels(class QPainter& painter, const QRect& area);
  void PaintStatusStrip(class QPainter& painter, const QRect& strip);

  const Program* program_ = nullptr;
};

}  // namespace qv::qvtest
