// The program's hardware: the dispatcher's exports (linked) and the API library's (bound by name
// from the package's library directory, so the program starts, and its bypass modes run, wherever
// the API library is missing).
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
  // Whether the API library was found and bound.
  bool apiBound() const { return api_ != nullptr; }

 private:
  qv::os::HMODULE api_ = nullptr;
  Hardware hardware_;
};

}  // namespace qv::qvtest
