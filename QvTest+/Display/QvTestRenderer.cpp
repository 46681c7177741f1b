#include "QvTestRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "QvTestDisplay.h"

namespace qv::qvtest {

namespace {

constexpr int kCrossHalfSize = 3;
constexpr int kTickHeight = 10;

void DrawCross(Canvas& canvas, Point at, int half) {
  canvas.Line({at.x - half, at.y - half}, {at.x + half, at.y + half});
  canvas.Line({at.x + half, at.y - half}, {at.x - half, at.y + half});
}

// y of a value on the screen; GDI coordinates are 16 bits wide.
int ScreenY(int64_t y) { return static_cast<int16_t>(y); }

// One channel's band: what the samples of a channel look like at the display's zoom.
class ChannelPainter {
 public:
  ChannelPainter(Canvas& canvas, const Program& program, const DisplaySettings& settings, const ChannelData& data,
                 int base, int unit, int width)
      : canvas_(canvas), s_(program.State()), d_(settings), data_(data), base_(base), unit_(unit), width_(width),
        resolution_(program.Resolution()), histogram_(s_.histogramMode),
        sampleSize_(histogram_ ? 4 : std::max<uint32_t>(s_.acquisition.SampleSize, 1)) {
    const int64_t record = s_.acquisition.Depth + std::max<int64_t>(s_.acquisition.TriggerHoldoff, 0);
    // A histogram is its 4096 bins whatever the record's length.
    count_ = histogram_ ? data.validLength : std::min(data.validLength, record);
    // Never past the buffer: a configuration read back may promise more than was transferred.
    const int64_t held = static_cast<int64_t>(data.bytes / sampleSize_) - data.offset;
    count_ = std::clamp<int64_t>(count_, 0, std::max<int64_t>(held, 0));
    if (histogram_ && data.bytes < kHistogramBytes) count_ = 0;
  }

  void Paint() {
    if (!data_.buffer || d_.position >= count_) return;
    const bool envelope = d_.envelopeMode && !histogram_;
    const int64_t s = d_.samplesPerPixel;
    if (s <= 1) {
      PaintSamples(envelope);
    } else if (envelope && d_.envelopeCount / s >= 1) {
      const int step = d_.envelopeTicks ? static_cast<int>(2 * (d_.envelopeCount / s)) : d_.pixelsPerSample;
      PaintPolyline(step, false);
    } else {
      PaintColumns();
    }
  }

 private:
  // Sample i of the shown data (histograms: bin counts in display order), scaled to its y.
  int Y(int64_t i) const {
    if (histogram_) {
      uint32_t count;
      std::memcpy(&count, data_.buffer.get() + HistogramBinAt(i) * 4, 4);
      const uint32_t maximum = std::max<uint32_t>(data_.stats.maximum, 1);
      return ScreenY(base_ + int64_t{unit_} * count / maximum);
    }
    const int32_t v = ReadSample(data_, i, sampleSize_);
    return ScreenY(base_ + SampleHeight(v, s_.sampleOffset, resolution_, d_.gain, unit_));
  }

  // One sample per pixel or several pixels per sample.
  void PaintSamples(bool envelope) {
    if (histogram_) {
      int x = 0;
      for (int64_t i = d_.position; i < count_ && x < width_ - d_.pixelsPerSample; ++i, x += d_.pixelsPerSample) {
        DrawCross(canvas_, {x, Y(i)}, kCrossHalfSize);
      }
      return;
    }
    const bool ticks = envelope && d_.envelopeTicks && sampleSize_ == 2;
    if (!ticks) return PaintPolyline(d_.pixelsPerSample, false);
    // Each point stands for one envelope of N + 1 samples of every channel of the group.
    const int groups = (s_.acquisition.Mode & QV_MODE_CHANNEL_MASK) == 2 ? 2 : 4;
    PaintPolyline(static_cast<int>((d_.envelopeCount + 1) * groups * d_.pixelsPerSample), true);
  }

  void PaintPolyline(int step, bool ticks) {
    step = std::max(step, 1);
    std::vector<Point> points;
    int x = 0;
    for (int64_t i = d_.position; i < count_ && x < width_ - d_.pixelsPerSample; ++i, x += step) {
      points.push_back({x, Y(i)});
    }
    canvas_.Polyline(points);
    if (!ticks) return;
    for (const Point& p : points) canvas_.Line({p.x, p.y - kTickHeight / 2}, {p.x, p.y + kTickHeight / 2});
  }

  // Several samples per pixel: per column the minimum and maximum of its samples, the first of
  // which is the last one of the column before.
  void PaintColumns() {
    const int64_t s = d_.samplesPerPixel;
    for (int64_t x = 0, first = d_.position; x < width_ && first < count_; ++x, first += s) {
      const int64_t last = std::min(first + s, count_ - 1);
      const auto [low, high] = ColumnExtremes(first, last);
      const int column = static_cast<int>(x);
      if (histogram_) {
        DrawCross(canvas_, {column, low}, kCrossHalfSize);
        DrawCross(canvas_, {column, high}, kCrossHalfSize);
      } else if (low == high) {
        canvas_.SetPixel({column, low}, kBlack);
      } else {
        canvas_.Line({column, low}, {column, high});
      }
    }
  }

  // The least and greatest y of samples first to last.
  std::pair<int, int> ColumnExtremes(int64_t first, int64_t last) const {
    if (!histogram_) {
      // The scale is monotonic: the extreme samples give the extreme heights, unless a height
      // leaves the 16-bit range and wraps.
      const auto [lowest, highest] = SampleExtremes(first, last);
      const int64_t a = Unwrapped(lowest), b = Unwrapped(highest);
      if (std::max(std::abs(a), std::abs(b)) <= INT16_MAX) return std::minmax(static_cast<int>(a), static_cast<int>(b));
    }
    int low = Y(first), high = low;
    for (int64_t i = first + 1; i <= last; ++i) {
      const int y = Y(i);
      low = std::min(low, y);
      high = std::max(high, y);
    }
    return {low, high};
  }

  std::pair<int32_t, int32_t> SampleExtremes(int64_t first, int64_t last) const {
    const uint8_t* p = data_.buffer.get() + (data_.offset + first) * sampleSize_;
    const int64_t n = last - first + 1;
    switch (sampleSize_) {
      case 1: return Extremes<uint8_t>(p, n);
      case 2: return Extremes<int16_t>(p, n);
      default: return Extremes<int32_t>(p, n);
    }
  }

  template <typename Sample>
  static std::pair<int32_t, int32_t> Extremes(const uint8_t* bytes, int64_t n) {
    Sample low, high;
    std::memcpy(&low, bytes, sizeof low);
    high = low;
    for (int64_t i = 1; i < n; ++i) {
      Sample v;
      std::memcpy(&v, bytes + i * sizeof v, sizeof v);
      low = std::min(low, v);
      high = std::max(high, v);
    }
    return {low, high};
  }

  // y of a sample value before it is cut to 16 bits.
  int64_t Unwrapped(int32_t value) const {
    return base_ + int64_t{value - int64_t{s_.sampleOffset}} * d_.gain * unit_ / resolution_;
  }

  Canvas& canvas_;
  const ProgramState& s_;
  const DisplaySettings& d_;
  const ChannelData& data_;
  const int base_, unit_, width_;
  const int32_t resolution_;
  const bool histogram_;
  const uint32_t sampleSize_;
  int64_t count_ = 0;
};

void PaintStatusStrip(Canvas& canvas, const DisplayModel& display, const Rect& strip) {
  canvas.Fill(strip, kLightGrey);
  canvas.Text({0, strip.top}, display.CounterText(), kBlack);
  canvas.TextRight(strip.right, strip.top, display.ScaleText(), kBlack);
  canvas.Text({125, strip.top}, display.RateAndTimeText(), kRateTextColour);
}

}  // namespace

void PaintDisplay(Canvas& canvas, const Program& program, DisplayModel& display, bool statusOnly) {
  const ProgramState& s = program.State();
  if (!s.systemOpen) return;
  DisplaySettings& d = display.Settings();
  const int width = canvas.Width();
  const Rect strip{0, std::max(canvas.Height() - kStatusStripHeight, 0), width, canvas.Height()};
  const Rect area{0, 0, width, strip.top};
  d.width = width;
  if (statusOnly) return PaintStatusStrip(canvas, display, strip);

  if (d.persistence != 1) canvas.Fill({0, 0, width, canvas.Height()}, kWhite);
  if (d.persistence > 1) --d.persistence;

  // Grid: a line every 128 pixels, and four per half band. A band per channel in use on each board
  // (at least one per displayed channel).
  const auto channels = program.DisplayedChannels();
  const uint32_t perBoard = s.acquisition.Mode & QV_MODE_CHANNEL_MASK;
  const int bands = static_cast<int>(std::clamp<size_t>(
      std::max<size_t>(size_t{std::min(s.info.BoardCount, kMaxBoards)} * perBoard, channels.size()), 1, kMaxChannels));
  const int unit = area.Height() / (2 * bands);
  canvas.SetPen(Pen::Grid);
  for (int x = 0; x < width; x += kGridStep) canvas.Line({x, 0}, {x, area.bottom});
  for (int k = 0; k < 8 * bands; ++k) canvas.Line({0, k * unit / 4}, {width, k * unit / 4});

  for (size_t k = 0; k < channels.size(); ++k) {
    const int base = static_cast<int>(2 * k + 1) * unit;
    canvas.SetPen(d.envelopeMode && !s.histogramMode ? Pen::EnvelopeWaveform : Pen::Waveform);
    ChannelPainter(canvas, program, d, s.data[channels[k]], base, unit, width).Paint();
    canvas.SetPen(Pen::CentreLine);
    canvas.Line({0, base}, {width, base});
  }

  PaintStatusStrip(canvas, display, strip);
  if (s.histogramMode) {
    canvas.Text({0, 12}, display.HistogramMaximaText(), kMagenta);
    canvas.Text({0, 30}, display.HistogramCountsText(), kMagenta);
  }
  if (const auto x = display.TriggerMarkerX()) {
    canvas.SetPen(Pen::Marker);
    canvas.Line({*x, area.top}, {*x, strip.top});
    canvas.Text({*x + 5, strip.top - 16}, "T", kMagenta);
  }
}

}  // namespace qv::qvtest
