// The display: zoom keys, scrolling, persistence, trigger marker, decimation, histogram order, the
// sample scale and the status strip, drawn into a recording canvas.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>

#include "ProgramFixture.h"
#include "QvTestCommandIds.h"
#include "QvTestDisplayModel.h"
#include "QvTestRecordingCanvas.h"
#include "QvTestRenderer.h"

namespace qv::qvtest::test {
namespace {

using Kind = RecordingCanvas::Kind;

// Show comes first in a test that uses these helpers: SetSamples works on the program it opens,
// and Paint dereferences display_, which is null until then. Tests that go through several cases
// open a new program for each, so settings changed in one case don't leak into the next.
class DisplayTest : public ProgramFixture {
 protected:
  // A one-channel system (or as given), its display with its commands, data of n samples.
  DisplayModel& Show(FakeSystem system = MakeSystem(0, "A", 64, 1)) {
    Program& p = Open({system});
    display_ = std::make_unique<DisplayModel>(p);
    display_->InstallCommands(p, ui_);
    return *display_;
  }
  // Writes 16-bit samples into a channel's buffer and makes them its valid data.
  void SetSamples(uint32_t channel, const std::vector<int16_t>& samples) {
    ChannelData& d = program_->State().data[channel];
    // A failed ASSERT leaves only this helper, not the calling test, but it does so before the
    // copy, so the buffer is not overrun.
    ASSERT_GE(d.bytes, samples.size() * 2);
    std::memcpy(d.buffer.get(), samples.data(), samples.size() * 2);
    d.offset = 0;
    d.validLength = static_cast<int64_t>(samples.size());
  }
  // With the default height of 416 the waveforms take the upper 400 rows and the status strip the
  // last 16, which is why the expectations below compute with 400.
  RecordingCanvas Paint(int width = 1024, int height = 416, bool statusOnly = false) {
    RecordingCanvas canvas(width, height);
    PaintDisplay(canvas, *program_, *display_, statusOnly);
    return canvas;
  }
  // A white fill is how these tests recognise that a paint erased the old picture instead of
  // drawing over it.
  static bool FillsWhite(const RecordingCanvas& canvas) {
    for (const auto& op : canvas.ops) {
      if (op.kind == Kind::Fill && op.colour == kWhite) return true;
    }
    return false;
  }

  std::unique_ptr<DisplayModel> display_;
};

// Zooming in first halves samplesPerPixel down to 1 and only then doubles pixelsPerSample, so at
// least one of the two is 1 after each step. The loop ends because the key handler returns false
// at the limit of 64.
TEST_F(DisplayTest, ZoomInFromEightSamplesPerPixelEndsAtSixtyFourPixelsPerSample) {
  DisplayModel& d = Show();
  d.Settings().samplesPerPixel = 8;
  std::vector<std::pair<uint32_t, uint16_t>> steps;
  while (d.OnKeyChar('+')) steps.push_back({d.Settings().samplesPerPixel, d.Settings().pixelsPerSample});
  EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint16_t>>{
                       {4, 1}, {2, 1}, {1, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}, {1, 32}, {1, 64}}));
  EXPECT_EQ(d.Settings().pixelsPerSample, 64);
}

TEST_F(DisplayTest, ZoomOutStopsOnceTheRecordFitsTheWindow) {
  FakeSystem s = MakeSystem(0, "A", 64, 1);
  s.acquisition.Depth = 5000;  // plus a pretrigger of 0: 5000 samples
  DisplayModel& d = Show(s);
  Paint(1024);  // the paint stores the width
  d.Settings().pixelsPerSample = 4;
  std::vector<std::pair<uint32_t, uint16_t>> steps;
  while (d.OnKeyChar('-')) steps.push_back({d.Settings().samplesPerPixel, d.Settings().pixelsPerSample});
  // 5000 samples fit 1024 pixels at 8 samples per pixel.
  EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint16_t>>{{1, 2}, {1, 1}, {2, 1}, {4, 1}, {8, 1}}));

  // The gain doubles up to 4096 and halves down to 1.
  int doublings = 0;
  while (d.OnKeyChar('*')) ++doublings;
  // 2 to the power of 12 is 4096. The halving loop below counts the same number back down to 0.
  EXPECT_EQ(doublings, 12);
  EXPECT_EQ(d.Settings().gain, 4096);
  while (d.OnKeyChar('/')) --doublings;
  EXPECT_EQ(doublings, 0);
  // A key without a meaning here reports false, just like a zoom key at its limit.
  EXPECT_FALSE(d.OnKeyChar('x'));
}

TEST_F(DisplayTest, PersistenceOverlaysUntilAZoomKeyErasesOnce) {
  DisplayModel& d = Show();
  EXPECT_TRUE(FillsWhite(Paint()));
  program_->OnCommand(ID_PERSISTENCE_ON);  // Alt+B
  EXPECT_FALSE(FillsWhite(Paint()));
  EXPECT_FALSE(FillsWhite(Paint()));
  // The zoom changes the scale, so the old traces no longer match. Exactly one paint erases them,
  // and the one after that overlays again.
  ASSERT_TRUE(d.OnKeyChar('*'));
  EXPECT_TRUE(FillsWhite(Paint()));
  EXPECT_FALSE(FillsWhite(Paint()));
  program_->OnCommand(ID_PERSISTENCE_OFF);  // Alt+C
  EXPECT_TRUE(FillsWhite(Paint()));
  // A zoom key without persistence leaves the counter at 0.
  ASSERT_TRUE(d.OnKeyChar('/'));
  EXPECT_EQ(d.Settings().persistence, 0);
}

TEST_F(DisplayTest, TriggerMarkerStandsAtThePretriggerSeenFromTheScrollPosition) {
  struct Case {
    int64_t holdoff, delay;
    uint32_t position;
    uint16_t pixelsPerSample;
    uint32_t samplesPerPixel;
    std::optional<int> x;
  };
  // The marker stands at (holdoff - position) * pixelsPerSample / samplesPerPixel. With holdoff
  // 500 and position 100 that is 400 * 2 = 800 at two pixels per sample, and 400 / 4 = 100 at four
  // samples per pixel. A distance of 0, as in the last case, already gives no marker.
  const Case cases[] = {
      {0, 0, 0, 1, 1, std::nullopt},     // no pretrigger, no marker
      {0, 1000, 0, 1, 1, std::nullopt},  // a trigger delay is no pretrigger
      {500, 0, 0, 1, 1, 500},
      {500, 0, 100, 2, 1, 800},
      {500, 0, 100, 1, 4, 100},
      {500, 0, 500, 1, 1, std::nullopt},  // the trigger lies left of the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "holdoff " << c.holdoff << " position " << c.position << " zoom "
                                    << c.pixelsPerSample << "/" << c.samplesPerPixel);
    DisplayModel& d = Show();
    program_->State().acquisition.TriggerHoldoff = c.holdoff;
    program_->State().acquisition.TriggerDelay = c.delay;
    d.Settings().position = c.position;
    d.Settings().pixelsPerSample = c.pixelsPerSample;
    d.Settings().samplesPerPixel = c.samplesPerPixel;
    EXPECT_EQ(d.TriggerMarkerX(), c.x);
    const RecordingCanvas canvas = Paint(1024, 416);
    const auto marker = canvas.With(Kind::Line, Pen::Marker);
    if (!c.x) {
      EXPECT_TRUE(marker.empty());
      continue;
    }
    ASSERT_EQ(marker.size(), 1u);
    // The line ends at row 400, so it does not run into the status strip.
    EXPECT_EQ(marker[0].points, (std::vector<Point>{{*c.x, 0}, {*c.x, 400}}));
    const auto t = std::find_if(canvas.ops.begin(), canvas.ops.end(), [](const auto& op) { return op.text == "T"; });
    ASSERT_NE(t, canvas.ops.end());
    // The letter stands 5 pixels right of the line and 16 pixels above the lower edge of the
    // waveform area.
    EXPECT_EQ(t->points[0], (Point{*c.x + 5, 400 - 16}));
    EXPECT_EQ(t->colour, kMagenta);
    program_->OnClose();
  }
}

TEST_F(DisplayTest, DecimationDrawsOneVerticalLinePerColumnFromTheColumnsExtremes) {
  std::vector<int16_t> samples(1000);
  // The stride of 397 makes neighbouring samples differ widely, so the columns other than the flat
  // one get a real extent.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 397) % 4001) - 2000;
  // Sample 88 already belongs to column 11, but column 10 also takes in the first sample of its
  // neighbour, so it must be 5 too for the column to be flat.
  for (size_t i = 80; i <= 88; ++i) samples[i] = 5;  // column 10 (samples 80 to 88) is flat: one pixel
  // At gain 4096 the heights leave the 16 bits of the screen and wrap, column by column as sample
  // by sample.
  for (uint16_t gain : {1, 4096}) {
    SCOPED_TRACE(testing::Message() << "gain " << gain);
    DisplayModel& d = Show();
    SetSamples(0, samples);
    d.Settings().samplesPerPixel = 8;
    d.Settings().gain = gain;
    const int width = 100, unit = 400 / 2;
    // The cast reproduces the wrap. At gain 4096 a sample of 1024 gives 200 + 409600 = 409800,
    // which becomes 16584 in 16 bits. At gain 1 a sample of 5 is rounded down to the centre line
    // at 200.
    const auto y = [&](int16_t v) { return static_cast<int16_t>(unit + int64_t{v} * gain * unit / 2048); };
    const RecordingCanvas canvas = Paint(width, 416);
    std::map<int, int> perColumn;
    for (const auto& op : canvas.With(Kind::Line, Pen::Waveform)) {
      ASSERT_EQ(op.points[0].x, op.points[1].x) << "not vertical";
      const int x = op.points[0].x;
      ++perColumn[x];
      // The column's eight samples and the first of the next column.
      int low = INT32_MAX, high = INT32_MIN;
      // The extremes are taken over the heights after wrapping. At gain 4096 the largest sample
      // need not give the largest height, so wrapping the extremes of the raw samples would give
      // other lines.
      for (int i = 8 * x; i <= std::min(8 * x + 8, 999); ++i) {
        low = std::min<int>(low, y(samples[i]));
        high = std::max<int>(high, y(samples[i]));
      }
      EXPECT_EQ(op.points, (std::vector<Point>{{x, low}, {x, high}})) << "column " << x;
    }
    const auto pixels = canvas.With(Kind::Pixel, Pen::Waveform);
    for (const auto& op : pixels) ++perColumn[op.points[0].x];
    // 100 columns of 8 samples use 800 of the 1000 samples, so there is data for the full width.
    // Lines and pixels are counted together, and each column must have exactly one of them.
    ASSERT_EQ(perColumn.size(), static_cast<size_t>(width));
    for (const auto& [x, count] : perColumn) EXPECT_EQ(count, 1) << "column " << x;
    ASSERT_EQ(pixels.size(), 1u);
    EXPECT_EQ(pixels[0].points[0], (Point{10, y(5)}));
    program_->OnClose();
  }
}

TEST_F(DisplayTest, SamplesAreScaledIntoTheirChannelsBand) {
  // Two channels on one board in dual mode: two bands, centred at u and 3u.
  DisplayModel& d = Show(MakeSystem(0, "A", 64, 2));
  SetSamples(0, {0, 1024, -1024, 2047});
  SetSamples(1, {0, 1024, -1024, 2047});
  program_->State().data[0].validLength = program_->State().data[1].validLength = 4;
  struct Case {
    uint16_t gain, pixelsPerSample;
    std::vector<int> y0;  // channel 1's points; channel 2's lie 2u lower
  };
  const int u = 400 / 4;
  // With u = 100, a sample of 1024 at gain 1 lies 1024 * 100 / 2048 = 50 rows from the centre
  // line, and 2047 gives 99 by integer division. At gain 4096 the same 1024 gives 204900, which
  // wraps to 8292. Positive samples have the larger y and so lie lower on the screen.
  const Case cases[] = {
      {1, 1, {u, u + 50, u - 50, u + 2047 * u / 2048}},
      {2, 4, {u, u + 100, u - 100, u + 2 * 2047 * u / 2048}},
      // GDI coordinates are 16 bits: far outside the window they wrap.
      {4096, 1, {u, static_cast<int16_t>(u + 4096 * 1024 * u / 2048), static_cast<int16_t>(u - 4096 * 1024 * u / 2048),
                 static_cast<int16_t>(u + 4096 * 2047 * u / 2048)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", " << c.pixelsPerSample << " pixels per sample");
    d.Settings().gain = c.gain;
    d.Settings().pixelsPerSample = c.pixelsPerSample;
    const RecordingCanvas canvas = Paint(1024, 416);
    const auto lines = canvas.With(Kind::Polyline, Pen::Waveform);
    ASSERT_EQ(lines.size(), 2u);
    for (int band = 0; band < 2; ++band) {
      std::vector<Point> expected;
      for (size_t i = 0; i < c.y0.size(); ++i) {
        // The band offset is added before the cast. Since the wrap is modulo 65536, it makes no
        // difference that c.y0 may have been wrapped once already.
        expected.push_back({static_cast<int>(i) * c.pixelsPerSample, static_cast<int16_t>(c.y0[i] + 2 * u * band)});
      }
      EXPECT_EQ(lines[band].points, expected) << "band " << band;
    }
    const auto centres = canvas.With(Kind::Line, Pen::CentreLine);
    ASSERT_EQ(centres.size(), 2u);
    EXPECT_EQ(centres[0].points, (std::vector<Point>{{0, u}, {1024, u}}));
    EXPECT_EQ(centres[1].points, (std::vector<Point>{{0, 3 * u}, {1024, 3 * u}}));
  }
}

TEST_F(DisplayTest, EnvelopeModeSpacesItsPointsAndMarksThemWithTicks) {
  struct Case {
    uint32_t samplesPerPixel;
    uint16_t pixelsPerSample;
    bool ticks;
    int step;  // pixels between points; 0: min/max columns
  };
  // With N = 3 and ticks on, one sample per pixel gives a step of 4 * 4 = 16 pixels, doubled to 32
  // at two pixels per sample. At two samples per pixel 3 / 2 is 1 in integers, so the step is 2,
  // and at four 3 / 4 is 0, which leaves no polyline at all. Without ticks the points keep their
  // normal spacing.
  const Case cases[] = {
      {1, 1, true, (3 + 1) * 4},  // each point an envelope of N + 1 samples of four channels
      {1, 2, true, (3 + 1) * 4 * 2},
      {1, 2, false, 2},
      {2, 1, true, 2 * (3 / 2)},
      {2, 1, false, 1},
      {4, 1, true, 0},  // N / s below 1: min/max columns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samplesPerPixel << "/" << c.pixelsPerSample << " ticks " << c.ticks);
    DisplayModel& d = Show();
    std::vector<int16_t> samples(100);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 10);
    SetSamples(0, samples);
    d.Settings().envelopeMode = true;
    d.Settings().envelopeCount = 3;
    d.Settings().envelopeTicks = c.ticks;
    d.Settings().samplesPerPixel = c.samplesPerPixel;
    d.Settings().pixelsPerSample = c.pixelsPerSample;
    const RecordingCanvas canvas = Paint(1024, 416);
    // In envelope mode the trace moves to its own pen, so the ordinary waveform pen must stay
    // unused.
    EXPECT_TRUE(canvas.With(Kind::Polyline, Pen::Waveform).empty());
    const auto lines = canvas.With(Kind::Polyline, Pen::EnvelopeWaveform);
    const auto strokes = canvas.With(Kind::Line, Pen::EnvelopeWaveform);
    if (c.step == 0) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(strokes.size(), 25u);  // 100 samples, 4 per column
      program_->OnClose();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto& points = lines[0].points;
    // Points go on while their x is below 1024 - pixelsPerSample, rounded up to whole steps and
    // limited by the 100 samples. A step of 16 gives (1023 + 15) / 16 = 64 points, and a step of 2
    // would allow more than 500, so there the data ends first.
    const size_t expected = std::min<size_t>(100, (1024 - c.pixelsPerSample + c.step - 1) / c.step);
    ASSERT_EQ(points.size(), expected);
    for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].x, static_cast<int>(i) * c.step);
    // Tick strokes appear only at one sample per pixel. At two the tick setting still changes the
    // spacing, but no strokes are drawn.
    const bool ticked = c.ticks && c.samplesPerPixel == 1;
    EXPECT_EQ(strokes.size(), ticked ? points.size() : 0u);
    if (ticked) {
      // A tick is a vertical stroke reaching 5 pixels above and below its point.
      EXPECT_EQ(strokes[1].points, (std::vector<Point>{{c.step, points[1].y - 5}, {c.step, points[1].y + 5}}));
    }
    program_->OnClose();
  }
}

// A deep record's buffers start on a 2 MB boundary (so that they can lie in large pages) and
// come zeroed, like the small ones.
TEST_F(DisplayTest, DeepRecordBuffersStartOnALargePage) {
  Show(MakeSystem(0, "A", 64, 2));
  ProgramState& s = program_->State();
  s.acquisition.Depth = int64_t{3} << 20;
  // The buffers still have the size of the old depth. They have to be freed and made again for the
  // new one to take effect.
  program_->FreeDataBuffers();
  ASSERT_TRUE(program_->AllocateDataBuffers());
  const ChannelData& d = s.data[0];
  ASSERT_GE(d.bytes, s.acquisition.Depth * s.acquisition.SampleSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d.buffer.get()) % (uintptr_t{2} << 20), 0u);
  // Looks at the first, middle and last byte only. The OR is 0 exactly when all three are.
  EXPECT_EQ(d.buffer[0] | d.buffer[d.bytes / 2] | d.buffer[d.bytes - 1], 0);
  program_->OnClose();
}

TEST_F(DisplayTest, HistogramBinsRunFromTheMostNegativeValue) {
  Show(MakeSystem(0, "A", 64, 2));
  ProgramState& s = program_->State();
  s.histogramMode = true;
  // Histogram bins need more room than the samples of this record, so the buffers are made again
  // after the mode is switched.
  program_->FreeDataBuffers();
  ASSERT_TRUE(program_->AllocateDataBuffers());
  ChannelData& h = s.data[0];
  for (uint32_t bin = 0; bin < 4096; ++bin) {
    // Each bin gets a different count, so a bin drawn in the wrong column shows up as a wrong
    // height.
    const uint32_t count = bin + 1;
    std::memcpy(h.buffer.get() + bin * 4, &count, 4);
  }
  h.offset = 0;
  h.validLength = 4096;
  h.stats = {4096, 123456, 2000, 3000};
  s.data[1].validLength = 0;
  // 4200 pixels leave room for all 4096 bins at one pixel each.
  const RecordingCanvas canvas = Paint(4200, 416);
  const auto strokes = canvas.With(Kind::Line, Pen::Waveform);
  ASSERT_EQ(strokes.size(), 2u * 4096);  // a cross is two strokes
  const int u = 400 / 4;
  // Both strokes of a cross share their midpoint, so the first stroke is enough to find the
  // centre.
  const auto centre = [&](size_t k) {
    const auto& a = strokes[2 * k].points;
    return Point{(a[0].x + a[1].x) / 2, (a[0].y + a[1].y) / 2};
  };
  // Bin 4095 has the highest count, 4096, and lies a full u from the centre line at row 200. Bin
  // 2048 gives 100 + 100 * 2049 / 4096 = 150.
  const auto y = [&](uint32_t bin) { return u + u * static_cast<int>(bin + 1) / 4096; };
  // Column k shows bin (k + 2048) % 4096: the upper half of the bins comes first, and bin 0
  // follows in column 2048.
  EXPECT_EQ(centre(0), (Point{0, y(2048)}));
  EXPECT_EQ(centre(1), (Point{1, y(2049)}));
  EXPECT_EQ(centre(2047), (Point{2047, y(4095)}));
  EXPECT_EQ(centre(2048), (Point{2048, y(0)}));
  EXPECT_EQ(centre(4095), (Point{4095, y(2047)}));
  const auto texts = canvas.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "MAX1=      4096   TOTAL1=    123456,      MAX2=         0   TOTAL2=         0"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "PosCount1=      2000   NegCount1=      3000,      PosCount2=         0   NegCount2=         0"),
            texts.end());
}

TEST_F(DisplayTest, PaintingNeverReadsPastABuffer) {
  Show();
  ProgramState& s = program_->State();
  // The buffer holds 32 samples more than the depth of 1000, which makes 2064 bytes.
  ASSERT_EQ(s.data[0].bytes, (1000u + 32) * 2);
  // A deeper record read back after a commit, before any transfer: 8192 samples are "valid".
  s.acquisition.Depth = 5000;
  ASSERT_EQ(s.data[0].validLength, 8192);
  auto lines = Paint(4200, 416).With(Kind::Polyline, Pen::Waveform);
  ASSERT_EQ(lines.size(), 1u);
  // The 2064 bytes of the buffer limit the trace to 1032 points, although the valid length, the
  // depth and the window width would each allow more.
  EXPECT_EQ(lines[0].points.size(), 1032u);
  // Histogram mode switched on before the buffers were made for its bins.
  s.histogramMode = true;
  s.data[0].validLength = 4096;
  // 4096 bins of 4 bytes need 16384 bytes, far more than the 2064 there are, so no bin is drawn at
  // all.
  EXPECT_TRUE(Paint(4200, 416).With(Kind::Line, Pen::Waveform).empty());
}

TEST_F(DisplayTest, StatusStripTexts) {
  DisplayModel& d = Show();
  QVACQUISITIONCONFIG& a = program_->State().acquisition;
  struct Case {
    int64_t rate;
    uint32_t extClock, skip;
    const char* text;
  };
  // Rates are cut down to whole units, so 2.5 MS/s shows as 2 and 1.5 GS/s as 1. Below 1 KS/s the
  // rate is left out. The skip word counts in thousandths: 100 MS/s * 1000 / 4000 = 25 MS/s, but
  // only while ExtClock is set.
  const Case cases[] = {
      {2500000, 0, 0, "| SR=2 MS/s   |  TxTime =  0.000 msecs"},
      {1500000000, 0, 0, "| SR=1 GS/s   |  TxTime =  0.000 msecs"},
      {20000, 0, 0, "| SR=20 KS/s   |  TxTime =  0.000 msecs"},
      {999, 0, 0, "TxTime =  0.000 msecs"},
      // An external clock with a skip word shows the rate it yields.
      {100000000, 1, 4000, "| SR=25 MS/s   |  TxTime =  0.000 msecs"},
      {100000000, 0, 4000, "| SR=100 MS/s   |  TxTime =  0.000 msecs"},
  };
  for (const Case& c : cases) {
    a.SampleRate = c.rate;
    a.ExtClock = c.extClock;
    a.ExtClockParam = c.skip;
    EXPECT_EQ(d.RateAndTimeText(), c.text);
  }
  a.ExtClock = 0;
  a.SampleRate = 2500000;
  // Depth and holdoff add up to 1048576 samples of 2 bytes. The expected 1000 MB/s for 2 ms
  // therefore counts an MB as 1048576 bytes.
  a.Depth = 1048576 - 48576;
  a.TriggerHoldoff = 48576;
  program_->State().transferTimeUs = 2000;  // 2 MiB in 2 ms
  EXPECT_EQ(d.RateAndTimeText(), "| SR=2 MS/s   |  TxTime = 2.000 msecs (1000.000 MB/s)");

  program_->State().displayCounter = 7;
  program_->SetStatusText(STATUS_WAITING);
  EXPECT_EQ(d.CounterText(), "0007 Waiting for trigger...");
  // A division is 128 pixels wide: 128 samples at one per pixel, 128 * 8 = 1024 at eight, and 128
  // / 64 = 2 at 64 pixels per sample.
  EXPECT_EQ(d.ScaleText(), "HORZ: 128 Samples/Div");
  d.Settings().samplesPerPixel = 8;
  EXPECT_EQ(d.ScaleText(), "HORZ: 1024 Samples/Div");
  d.Settings().samplesPerPixel = 1;
  d.Settings().pixelsPerSample = 64;
  EXPECT_EQ(d.ScaleText(), "HORZ: 2 Samples/Div");

  // A status-strip paint draws the strip alone.
  const RecordingCanvas strip = Paint(1024, 416, true);
  // A fill is placed by its rectangle and the other operations by their first point. Neither may
  // start above row 400.
  for (const auto& op : strip.ops) EXPECT_GE(op.kind == Kind::Fill ? op.rect.top : op.points[0].y, 400);
  EXPECT_EQ(strip.Texts(), (std::vector<std::string>{"0007 Waiting for trigger...", "HORZ: 2 Samples/Div",
                                                     d.RateAndTimeText()}));
}

TEST_F(DisplayTest, ScrollCommandsMoveWithinTheValidData) {
  struct Case {
    uint32_t samplesPerPixel, from;
    int command;
    uint32_t to;
  };
  // With 1000 valid samples, End goes to 1000 - 256 = 744 but never back from a later position.
  // Single steps move by samplesPerPixel: 10 becomes 6 or 14, while 3 - 4 and 995 + 4 are refused.
  // A jump left scales with the zoom and stops at 0, so 300 - 2 * 256 gives 0. A jump right that
  // leaves fewer than 256 samples is refused, as from 500. A jump left works even from 9000,
  // beyond the valid data.
  const Case cases[] = {
      {1, 500, ID_SCROLL_HOME, 0},          {1, 0, ID_SCROLL_END, 744},
      {1, 800, ID_SCROLL_END, 800},         {4, 10, ID_SCROLL_LEFT, 6},
      {4, 3, ID_SCROLL_LEFT, 3},            {4, 10, ID_SCROLL_RIGHT, 14},
      {4, 995, ID_SCROLL_RIGHT, 995},       {1, 300, ID_SCROLL_LEFT_256, 44},
      {2, 300, ID_SCROLL_LEFT_256, 0},      {1, 0, ID_SCROLL_RIGHT_256, 256},
      {1, 500, ID_SCROLL_RIGHT_256, 500},   {1, 9000, ID_SCROLL_LEFT_4096, 4904},
      {1, 0, ID_SCROLL_RIGHT_4096, 0},      {1, 0, ID_SCROLL_TRIGGER, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << " from " << c.from);
    FakeSystem s = MakeSystem(0, "A", 64, 1);
    // This is the position that ID_SCROLL_TRIGGER is expected to go to.
    s.acquisition.TriggerHoldoff = 100;
    DisplayModel& d = Show(s);
    program_->State().data[0].validLength = 1000;
    d.Settings().samplesPerPixel = c.samplesPerPixel;
    d.Settings().position = c.from;
    program_->OnCommand(c.command);
    EXPECT_EQ(d.Settings().position, c.to);
    program_->OnClose();
  }
}

TEST_F(DisplayTest, DuringContinuousAcquisitionOnlyTheJumpsRepaint) {
  DisplayModel& d = Show();
  program_->State().data[0].validLength = 1000;
  program_->State().continuous = true;
  d.Settings().position = 100;
  // Opening the system may have repainted already, so the count starts anew here.
  ui_.repaints = 0;
  program_->OnCommand(ID_SCROLL_RIGHT);
  // The position moves although nothing is repainted. The next paint from the acquisition picks it
  // up.
  EXPECT_EQ(d.Settings().position, 101u);
  EXPECT_EQ(ui_.repaints, 0);
  program_->OnCommand(ID_SCROLL_HOME);
  EXPECT_EQ(ui_.repaints, 1);
  program_->OnCommand(ID_SCROLL_HOME);  // did not move
  EXPECT_EQ(ui_.repaints, 1);
  program_->State().continuous = false;
  // The position is 0 after the Home command, so there is nothing left to scroll. Outside
  // continuous acquisition the command repaints without asking whether it moved.
  program_->OnCommand(ID_SCROLL_LEFT);  // does not move, repaints all the same
  EXPECT_EQ(ui_.repaints, 2);
  // The persistence and tick commands never repaint.
  program_->OnCommand(ID_PERSISTENCE_ON);
  program_->OnCommand(ID_ENVELOPE_TICKS);
  EXPECT_EQ(ui_.repaints, 2);
  EXPECT_FALSE(d.Settings().envelopeTicks);
}

TEST_F(DisplayTest, OpeningASystemReturnsToTheFirstSample) {
  Program& p = Make({MakeSystem(0, "A", 64, 1), MakeSystem(1, "B", 64, 1)});
  // The display is attached before the systems are opened, unlike in Show, so it is already there
  // when the first system opens as well as when the second does.
  DisplayModel d(p);
  d.InstallCommands(p, ui_);
  ASSERT_EQ(p.InitializeSystems(), 0);
  // A scroll position belongs to one system's record and would point to an arbitrary place in the
  // next one's.
  d.Settings().position = 300;
  ui_.selections = {1};
  p.OnCommand(ID_SELECT_SYSTEM);
  EXPECT_EQ(d.Settings().position, 0u);
}

}  // namespace
}  // namespace qv::qvtest::test
