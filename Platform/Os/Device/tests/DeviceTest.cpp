/*
 * Checks two things user code relies on when it talks to devices: which names and handles are
 * refused, with which error, and which system error each kernel status becomes. Both tests walk a
 * table of inputs and expected errors.
 */
#include <gtest/gtest.h>

#include "QvDevice.h"

namespace qv::os {
namespace {

// The malformed names must fail on their form with ERROR_INVALID_NAME; only the well-formed last
// one gets as far as ERROR_FILE_NOT_FOUND, which holds as long as no device of that name is
// published.
TEST(DeviceTest, OnlyDeviceNamesOpenAndAMissingDeviceIsNotFound) {
  const struct {
    const char* name;
    uint32_t error;
  } cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},
      {"C:\\Windows\\file.txt", ERROR_INVALID_NAME},
      {"\\\\.\\", ERROR_INVALID_NAME},
      {"\\\\.\\dir/name", ERROR_INVALID_NAME},
      {"\\\\.\\..", ERROR_INVALID_NAME},
      {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateFile(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error) << (c.name ? c.name : "null");
  }
  // An event is a real handle but not a device, so the call has to refuse it by kind. By the
  // CTL_CODE layout 0x222000 is device type 0x22, any access, function 0x800, METHOD_BUFFERED.
  const HANDLE event = CreateEvent(false, false);
  uint32_t bytes = 0;
  EXPECT_FALSE(DeviceIoControl(event, 0x222000, nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

// The last case is a status with no error of its own, which must fall back to
// ERROR_MR_MID_NOT_FOUND.
TEST(DeviceTest, StatusesTurnIntoTheErrorsCallersTest) {
  const struct {
    NTSTATUS status;
    uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_PENDING, ERROR_IO_PENDING},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},  // the cannot-lock range 0x5AA..0x5AE
      {STATUS_WORKING_SET_QUOTA, ERROR_WORKING_SET_QUOTA},
      {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {static_cast<NTSTATUS>(0xC0001234), ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(Win32ErrorFromNtStatus(c.status), c.error) << std::hex << c.status;
}

}  // namespace
}  // namespace qv::os
