// What every tool works with: the program (its state and steps), the hardware in the form the
// program runs in, the user interface and the dialog host; and the driver-parameter and transfer
// calls of both forms (API: QvSet / QvGet / QvTransfer; bypass: the dispatcher's entry points).
#pragma once

#include <cstdint>
#include <cstdio>

#include "QvTestHardware.h"
#include "QvTestProgram.h"
#include "QvTestToolDialogs.h"
#include "QvTestUi.h"

namespace qv::qvtest {

// Closes the file of a std::unique_ptr<std::FILE, FileCloser>: the files tools read and write.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ToolContext {
  Program& program;
  Hardware& hw;
  IUserInterface& ui;
  IToolDialogHost& dialogs;

  ProgramState& State() const { return program.State(); }
  bool Bypass() const { return program.State().options.bypass; }

  // Writes a driver parameter record.
  QV_STATUS SetParam(uint32_t id, void* record) const;
  // A parameter without a record: the API form passes a pointer to apiWord (the API refuses a null
  // buffer), the bypass form no record.
  QV_STATUS SetParamWithoutRecord(uint32_t id, uint32_t apiWord) const;
  // Reads a driver parameter record (the API form through QvGet with apiIndex and the id as its
  // config argument).
  QV_STATUS GetParam(uint32_t id, void* record, uint32_t apiIndex) const;
  // Sends the acquisition configuration or one trigger row (API form only: the trigger-calibration
  // loader) and commits.
  QV_STATUS SetConfigRecord(uint32_t index, const void* record) const;
  QV_STATUS Commit() const;
  // A synchronous transfer of the open system.
  QV_STATUS Transfer(IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result) const;
};

}  // namespace qv::qvtest
