/*
 * Sends each parameter or transfer call to the driver entry points with the driver handle when the
 * bypass option is set, and otherwise to the API with the system handle. The state is read on each
 * call, so a changed option or handle counts from the next one. Configuration records and commits
 * use the API whatever the option says.
 */
#include "QvTestToolContext.h"

namespace qv::qvtest {

QV_STATUS ToolContext::SetParam(uint32_t id, void* record) const {
  const ProgramState& s = State();
  return s.options.bypass ? hw.QvDrvSetParams(s.driverHandle, id, record) : hw.QvSet(s.systemHandle, id, record);
}

QV_STATUS ToolContext::SetParamWithoutRecord(uint32_t id, uint32_t apiWord) const {
  const ProgramState& s = State();
  return s.options.bypass ? hw.QvDrvSetParams(s.driverHandle, id, nullptr) : hw.QvSet(s.systemHandle, id, &apiWord);
}

// The bypass form ignores apiIndex.
QV_STATUS ToolContext::GetParam(uint32_t id, void* record, uint32_t apiIndex) const {
  const ProgramState& s = State();
  return s.options.bypass ? hw.QvDrvGetParams(s.driverHandle, id, record)
                          : hw.QvGet(s.systemHandle, apiIndex, id, record);
}

QV_STATUS ToolContext::SetConfigRecord(uint32_t index, const void* record) const {
  return hw.QvSet(State().systemHandle, index, record);
}

QV_STATUS ToolContext::Commit() const { return hw.QvDo(State().systemHandle, QV_ACTION_COMMIT); }

QV_STATUS ToolContext::Transfer(IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result) const {
  const ProgramState& s = State();
  // This overwrites the caller's own request, so an event set there is lost.
  request.NotifyEvent = nullptr;
  return s.options.bypass ? hw.QvDrvTransferData(s.driverHandle, request, &result)
                          : hw.QvTransfer(s.systemHandle, &request, &result);
}

}  // namespace qv::qvtest
