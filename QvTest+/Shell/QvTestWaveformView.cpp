#include "QvTestWaveformView.h"

#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cstdio>

#include "QvTestDisplay.h"

namespace qv::qvtest {

namespace {

constexpr int kStripHeight = 16;
constexpr int kGridStep = 128;

QString RateText(int64_t rate) {
  char text[64] = "";
  if (rate >= 1000000000) {
    std::snprintf(text, sizeof text, "| SR=%d GS/s   |  ", static_cast<int>(rate / 1000000000));
  } else if (rate >= 1000000) {
    std::snprintf(text, sizeof text, "| SR=%d MS/s   |  ", static_cast<int>(rate / 1000000));
  } else if (rate >= 1000) {
    std::snprintf(text, sizeof text, "| SR=%d KS/s   |  ", static_cast<int>(rate / 1000));
  }
  return QString::fromLatin1(text);
}

}  // namespace

QRect WaveformView::StatusStrip() const { return QRect(0, height() - kStripHeight, width(), kStripHeight); }

void WaveformView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect strip = StatusStrip();
  const QRect area(0, 0, width(), height() - kStripHeight);
  painter.fillRect(area, Qt::white);
  if (program_ && program_->State().systemOpen) PaintChannels(painter, area);
  PaintStatusStrip(painter, strip);
}

void WaveformView::PaintChannels(QPainter& painter, const QRect& area) {
  const ProgramState& s = program_->State();
  const auto channels = program_->DisplayedChannels();
  const int bands = std::max<int>(static_cast<int>(channels.size()), 1);
  const int unit = std::max(area.height() / (2 * bands), 1);

  painter.setPen(QPen(QColor(0, 255, 0), 1, Qt::DotLine));
  for (int x = 0; x < area.width(); x += kGridStep) painter.drawLine(x, 0, x, area.bottom());
  for (int k = 0; k < 8 * bands; ++k) painter.drawLine(0, k * unit / 4, area.width(), k * unit / 4);

  const uint32_t sampleSize = std::max<uint32_t>(s.acquisition.SampleSize, 1);
  const int64_t record = s.acquisition.Depth + std::max<int64_t>(s.acquisition.TriggerHoldoff, 0);
  for (int band = 0; band < static_cast<int>(channels.size()); ++band) {
    const ChannelData& d = s.data[channels[band]];
    const int base = (2 * band + 1) * unit;
    if (d.buffer) {
      const int64_t n = std::min<int64_t>({d.validLength, record, area.width()});
      QPolygon line;
      line.reserve(static_cast<int>(std::max<int64_t>(n, 0)));
      for (int64_t i = 0; i < n; ++i) {
        const int32_t v = ReadSample(d, i, sampleSize);
        const int32_t y = base + SampleHeight(v, s.sampleOffset, program_->Resolution(), 1, unit);
        line << QPoint(static_cast<int>(i), std::clamp<int32_t>(y, -32768, 32767));
      }
      painter.setPen(QPen(Qt::black, 1));
      painter.drawPolyline(line);
    }
    painter.setPen(QPen(QColor(255, 0, 0), 1, Qt::DashLine));
    painter.drawLine(0, base, area.width(), base);
  }
}

void WaveformView::PaintStatusStrip(QPainter& painter, const QRect& strip) {
  painter.fillRect(strip, QColor(192, 192, 192));
  if (!program_) return;
  const ProgramState& s = program_->State();
  painter.setPen(Qt::black);
  char left[96];
  std::snprintf(left, sizeof left, "%04u %s", s.displayCounter, s.statusText.c_str());
  painter.drawText(strip.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(left));
  painter.drawText(strip.adjusted(0, 0, -2, 0), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("HORZ: %1 Samples/Div").arg(kGridStep));
  char time[96];
  if (s.transferTimeUs <= 0) {
    std::snprintf(time, sizeof time, "TxTime =  %.3f msecs", 0.0);
  } else {
    const double bytes = static_cast<double>(s.acquisition.Depth + std::max<int64_t>(s.acquisition.TriggerHoldoff, 0)) *
                         std::max<uint32_t>(s.acquisition.SampleSize, 1);
    std::snprintf(time, sizeof time, "TxTime = %.3f msecs (%.3f MB/s)", s.transferTimeUs / 1000,
                  bytes * 1000 / s.transferTimeUs * 1000 / 1048576);
  }
  painter.setPen(QColor(0, 47, 79));
  painter.drawText(strip.adjusted(125, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   RateText(s.acquisition.SampleRate) + QString::fromLatin1(time));
}

}  // namespace qv::qvtest
