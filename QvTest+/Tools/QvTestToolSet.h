// Everything this folder and its neighbours SignalFile/ and Perf/ add to the program: "Save
// Channels", the Debug menu's tools, the trigger calibration (API mode), the Arbor menu's on-board
// processing and the performance test. Made once after the program; it registers its commands and
// dialogs, and joins the program's commit, start and close. The envelope tool's settings go to
// envelopeChanged (the display draws envelopes by them).
#pragma once

#include <functional>

#include "QvTestDebugTools.h"
#include "QvTestPerformanceTest.h"
#include "QvTestProcessingTools.h"
#include "QvTestSignalFile.h"
#include "QvTestToolContext.h"
#include "QvTestTriggerCal.h"

namespace qv::qvtest {

class ToolSet {
 public:
  ToolSet(Program& program, Hardware& hardware, IUserInterface& ui, IToolDialogHost& dialogs,
          std::function<void(bool enabled, uint32_t count)> envelopeChanged = {});
  ToolSet(const ToolSet&) = delete;
  ToolSet& operator=(const ToolSet&) = delete;

  SignalFileExport& SignalFiles() { return signalFiles_; }
  DebugTools& Debug() { return debug_; }
  TriggerCalDialog& TriggerCal() { return triggerCal_; }
  FirDialog& Fir() { return fir_; }
  EnvelopeDialog& Envelope() { return envelope_; }
  FftDialog& Fft() { return fft_; }
  PerformanceTest& Performance() { return performance_; }

 private:
  ToolContext c_;
  SignalFileExport signalFiles_;
  DebugTools debug_;
  TriggerCalDialog triggerCal_;
  FirDialog fir_;
  EnvelopeDialog envelope_;
  FftDialog fft_;
  PerformanceTest performance_;
};

}  // namespace qv::qvtest
