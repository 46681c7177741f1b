// The boundary of every exported C function: no exception leaves a module.
//
//   QV_EXPORT QV_STATUS QvDoSomething(...) { return qv::Guard([&] { return impl(...); }); }
//
// A qv::StatusError carries its own status code (the state machine's refusal is one); an
// allocation failure becomes "Failed memory allocation"; anything else is a miscellaneous error.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "QvStatus.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv {

class StatusError : public std::exception {
 public:
  explicit StatusError(QV_STATUS status) noexcept : status_(status) {}
  QV_STATUS status() const noexcept { return status_; }
  const char* what() const noexcept override { return "QV_STATUS error"; }

 private:
  QV_STATUS status_;
};

// Runs body and returns its status; any exception becomes a status code.
template <class Body>
QV_STATUS Guard(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const StatusError& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return QV_E_MEMORY;
  } catch (...) {
    return QV_E_MISC;
  }
}

// For exports that return something other than a status: fallback is returned on an exception.
template <class Result, class Body>
Result GuardOr(Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return fallback;
  }
}

}  // namespace qv
