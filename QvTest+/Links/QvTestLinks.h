// The program's hardware: the dispatcher's and the API library's exports, bound by name from the
// package's library directory when the program starts. Binding at run time lets the program start,
// and show where it looked, when a library is missing, and lets the bypass modes run without the
// API library.
#pragma once

#include "QvModule.h"
#include "QvTestHardware.h"

namespace qv::qvtest {

class ProgramLinks {
 public:
  ProgramLinks();
  ~ProgramLinks();
  ProgramLinks(const ProgramLinks&) = delete;
  ProgramLinks& operator=(const ProgramLinks&) = delete;

  Hardware& hardware() { return hardware_; }
  bool dispatcherBound() const { return dispatcher_ != nullptr; }
  bool apiBound() const { return api_ != nullptr; }

 private:
  qv::os::HMODULE dispatcher_ = nullptr;
  qv::os::HMODULE api_ = nullptr;
  Hardware hardware_;
};

}  // namespace qv::qvtest
