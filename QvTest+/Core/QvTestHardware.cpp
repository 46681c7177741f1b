/*
 * Fills each call with a generic lambda that accepts whatever arguments the signature has, so
 * calling a member never throws std::bad_function_call.
 */
#include "QvTestHardware.h"

namespace qv::qvtest {

Hardware UnboundHardware() {
  Hardware hw;
#define QVTEST_UNBOUND(name) hw.name = [](auto...) -> QV_STATUS { return QV_E_INVALID_FUNCTION; };
  QVTEST_API_CALLS(QVTEST_UNBOUND)
  QVTEST_DISP_CALLS(QVTEST_UNBOUND)
#undef QVTEST_UNBOUND
  hw.QvGetErrorStringA = [](QV_STATUS, char* buffer, int32_t size) -> QV_STATUS {
    if (buffer && size > 0) buffer[0] = '\0';
    return QV_STATUS_SUCCESS;
  };
  return hw;
}

}  // namespace qv::qvtest
