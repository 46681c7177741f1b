// The message table through the three text exports: every code's exact text, the channel-carrying
// calibration codes, unknown codes, and that no export writes past the caller's buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "QvApi.h"
#include "QvMessageTable.h"

namespace {

struct CodeText {
  QV_STATUS code;
  const char* text;
};

// The filler shows up in the result if the export forgets the terminating NUL, where a zeroed
// buffer would hide it. The size must be at least 1, since the returned string is read up to a
// NUL.
std::string Narrow(QV_STATUS code, int32_t size = 512) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  EXPECT_EQ(QvGetErrorString(code, buffer.data(), size), 1);
  return buffer.data();
}

std::string NarrowA(QV_STATUS code) {
  char buffer[512];
  EXPECT_EQ(QvGetErrorStringA(code, buffer, sizeof buffer), 1);
  return buffer;
}

// Takes the size in bytes, as the export does, and allocates one element more than fits: 64 bytes
// with a 4-byte wchar_t give 17 elements, all prefilled with a visible character.
std::wstring Wide(QV_STATUS code, uint32_t bytes = 512 * sizeof(wchar_t)) {
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'x');
  EXPECT_EQ(QvGetErrorStringW(code, buffer.data(), bytes), 1);
  return buffer.data();
}

// Converts char by char, which is right only for plain ASCII such as the texts in this table.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Every code the table holds, with its text exactly as applications have always seen it.
const CodeText kEveryCode[] = {
    {1, "Sucessful Operation"},
    {2, "Configuration Coerced"},
    {3, "Asynchronous request succeeded"},
    {4, "MinMax detection: Segment Info queue is empty"},
    {-1, "Vesk driver not initialized."},
    {-3, "Resource Manager unspecified failure"},
    {-4, "Resource Manager invalid interface"},
    {-5, "Handle already locked"},
    {-6, "Invalid handle"},
    {-7, "Invalid request parameter"},
    {-8, "No digitizer system found"},
    {-9, "Failed memory allocation"},
    {-10, "Lock system failed"},
    {-11, "Invalid structure size"},
    {-12, "Invalid action in current state"},
    {-13, "Invalid event type"},
    {-14, "Cannot create shared memory region"},
    {-15, "Invalid filename"},
    {-16, "Cannot map shared memory region"},
    {-17, "Invalid start address"},
    {-18, "Invalid length"},
    {-19, "Windows socket error"},
    {-20, "Resource Manager communication error"},
    {-21, "No digitizer system found with the requested requirements"},
    {-22, "Usage of NULL pointer"},
    {-23, "Invalid channel index"},
    {-24, "Invalid trigger index"},
    {-25, "Invalid event type"},
    {-26, "Buffer too small"},
    {-27, "Invalid parameter"},
    {-28, "Invalid sample rate"},
    {-29, "No external clock support"},
    {-30, "Mulrec : Invalid size or count"},
    {-31, "Invalid segment size"},
    {-32, "Depth greater than segment size"},
    {-33, "Invalid calibration mode"},
    {-34, "Invalid trigger condition"},
    {-35, "Invalid trigger level"},
    {-36, "Invalid trigger source"},
    {-37, "No external trigger support"},
    {-38, "Invalid acquisition mode"},
    {-39, "Invalid impedance"},
    {-40, "Invalid gain"},
    {-41, "Invalid coupling"},
    {-42, "Buffer not DWORD aligned"},
    {-43, "Pretrigger depth exceeds the maximum supported value"},
    {-44, "Invalid trigger depth (not multiple of depth resolution)"},
    {-45, "Invalid function"},
    {-46, "Timeout error"},
    {-47, "Invalid parameter ID"},
    {-48, "Invalid pointer"},
    {-49, "DMA: Buffer too big"},
    {-50, "Pending asynchronous operation"},
    {-51, "Invalid channel count"},
    {-52, "Invalid trigger count"},
    {-53, "Invalid segment"},
    {-54, "Invalid segment count"},
    {-55, "Invalid CapsID"},
    {-56, "Handle not in use"},
    {-57, "Kernel memory allocation failed"},
    {-58, "Invalid transfer mode"},
    {-59, "Asynchronous calls not supported"},
    {-60, "Too many trigger engines"},
    {-61, "Too many trigger masters"},
    {-62, "Segment size is bigger then trigger depth"},
    {-63, "Invalid firware version"},
    {-64, "Trigger Holdoff is invalid"},
    {-65, "Trigger Delay is invalid"},
    {-66, "Invalid Streaming buffer"},
    {-67, "Error HW FIFO overlow"},
    {-68, "Invalid card index"},
    {-69, "Invalid token for Asynchronous transfer"},
    {-70, "Discrepancies between Master and Slave boards"},
    {-71, "The mutiplier parameter of FIR structure is invalid."},
    {-72, "The MinMax driver internal queue is invalid"},
    {-73, "Cannot find a free trigger engine dedicated for channel or card."},
    {-74, "Mulrec raw data exeeds 4G bytes"},
    {-75, "Invalid filter value"},
    {-76, "Invalid DC offset"},
    {-77, "External clock frequency is not supported by this model"},
    {-78, "External clock signal is not present"},
    {-79, "Cannot reinitialize when systems are active"},
    {-80, "Channel Proctection Fault"},
    {-81, "Busy: a lock held by another process did not come free in time"},
    {-82, "No system resources left for this user"},
    {-100, "Unrecognized firmware command"},
    {-101, "Nios timeout"},
    {-102, "Invalid DAC address"},
    {-103, "Invalid delay line edge"},
    {-104, "Invalid self test mode"},
    {-105, "Nios failed on reset"},
    {-106, "No system support for interrupts"},
    {-107, "Addon initialization failure"},
    {-200, "Calibration DAC failure on voltage"},
    {-201, "Busy timeout in calibration sequence"},
    {-202, "Timing calibration failure"},
    {-203, "Coarse offset calibration failed on channel %d"},
    {-204, "Fine offset calibration failed on channel %d"},
    {-205, "Gain calibration failed on channel %d"},
    {-206, "Position calibration failed on channel %d"},
    {-207, "Calibration DAC is out of range"},
    {-208, "Failure to capture on calibration ADC"},
    {-209, "Failure to read reference ADC"},
    {-210, "Failure to read calibration ADC"},
    {-211, "Some channels are not calibrated"},
    {-212, "Master/Slave calibration failed"},
    {-213, "Ext Trigger calibration failed"},
    {-300, "nvRam content is bad"},
    {-301, "FLASH content is bad"},
    {-302, "Eeprom content is bad"},
    {-303, "Addon board is not connected"},
    {-32767, "Miscellaneous Error"},
};

// Here the calibration codes -203 to -206 carry no channel, so their expected text still contains
// the literal "%d". The trace adds the failing code to the output.
TEST(MessageTable, EveryCodeHasItsExactTextInAllThreeExports) {
  for (const auto& [code, text] : kEveryCode) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Narrow(code), text);
    EXPECT_EQ(NarrowA(code), text);
    EXPECT_EQ(Wide(code), Widen(text));
  }
  // Id 500 is in the table, though no code reaches it.
  EXPECT_EQ(qv::api::MessageText(500), "Unnecessary operation");
}

// A negative code can carry a channel in the upper 16 bits of its magnitude: -(3 * 65536 + 203) is
// -196811, which splits into channel 3 and code -203. If the text has no place for a channel, the
// channel is dropped. A lower part that is 0 or not in the table makes the code unknown, as with
// -65536 and -(5 * 65536 + 2). Zero counts as a success code, and INT32_MIN is included because
// its magnitude does not fit in an int32_t.
TEST(MessageTable, ChannelCarryingAndUnknownCodes) {
  const CodeText cases[] = {
      {-(3 * 65536 + 203), "Coarse offset calibration failed on channel 3"},
      {-(12 * 65536 + 206), "Position calibration failed on channel 12"},
      {-(32767 * 65536 + 205), "Gain calibration failed on channel 32767"},
      {-(2 * 65536 + 211), "Some channels are not calibrated"},  // no channel in its text
      {-(1 * 65536 + 1), "Vesk driver not initialized."},
      {-(5 * 65536 + 2), "Unrecognized error code"},
      {0, "Unrecognized success code"},
      {-2, "Unrecognized error code"},
      {-65536, "Unrecognized error code"},
      {-83, "Unrecognized error code"},
      {INT32_MIN, "Unrecognized error code"},
      {5, "Unrecognized success code"},
      {INT32_MAX, "Unrecognized success code"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Narrow(code), text);
    EXPECT_EQ(Wide(code), Widen(text));
  }
}

// The buffer holds size bytes followed by guard bytes that must stay untouched.
TEST(MessageTable, TextIsCutAtSizeMinusOneAndNothingIsWrittenPastTheBuffer) {
  // Expands to a text of 45 characters, so 46 is the smallest size that holds it whole. At 45 the
  // final "3" is lost, which shows that the cut applies to the text after the channel has been
  // filled in.
  const QV_STATUS channelCode = -(3 * 65536 + 203);
  const struct {
    QV_STATUS code;
    int32_t size;
    const char* text;
  } cases[] = {
      {QV_STATUS_SUCCESS, 8, "Sucessf"},
      {QV_STATUS_SUCCESS, 1, ""},
      {channelCode, 10, "Coarse of"},
      {channelCode, 45, "Coarse offset calibration failed on channel "},
      {channelCode, 46, "Coarse offset calibration failed on channel 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Adds 16 guard bytes; the loop below starts at the stated size, so a single byte written
    // beyond it fails the test. Bytes between the NUL and the size are not checked.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 16, '#');
    EXPECT_EQ(QvGetErrorString(c.code, buffer.data(), c.size), 1);
    EXPECT_STREQ(buffer.data(), c.text);
    for (size_t i = static_cast<size_t>(c.size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  }
}

TEST(MessageTable, EmptyOrMissingBufferGetsNothing) {
  // Size 0 leaves no room even for a NUL, and a negative size would turn into a huge one if
  // converted to unsigned. In these cases the exports still answer 1 and write nothing.
  for (int32_t size : {0, -1, INT32_MIN}) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(QvGetErrorString(QV_E_MISC, buffer, size), 1);
    EXPECT_EQ(QvGetErrorStringA(QV_E_MISC, buffer, size), 1);
    // The length is given explicitly because the untouched buffer has no NUL to stop at.
    EXPECT_EQ(std::string(buffer, 4), "####");
  }
  // A missing buffer with a plausible size is accepted in the same way: the answer is 1.
  EXPECT_EQ(QvGetErrorString(QV_E_MISC, nullptr, 64), 1);
  EXPECT_EQ(QvGetErrorStringW(QV_E_MISC, nullptr, 64), 1);
}

// The wide export's size is in bytes: 64 bytes hold 16 wide characters, the NUL included.
TEST(MessageTable, WideSizeIsInBytesAndBoundsTheCopy) {
  const QV_STATUS channelCode = -(3 * 65536 + 203);
  // With a 4-byte wchar_t, 64 bytes leave room for 15 characters and the NUL. 2 * 4 + 3 = 11 bytes
  // count as two whole elements, "C" and the NUL, and 4 bytes hold the NUL alone.
  const struct {
    uint32_t bytes;
    const wchar_t* text;
  } cases[] = {
      {64, L"Coarse offset c"},
      {2 * sizeof(wchar_t) + 3, L"C"},  // a partial character does not count
      {sizeof(wchar_t), L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Allocates 8 elements beyond the whole ones that fit. For 11 bytes the guard starts at
    // element 2, so writing into the partial third element is caught too.
    std::vector<wchar_t> buffer(c.bytes / sizeof(wchar_t) + 8, L'#');
    EXPECT_EQ(QvGetErrorStringW(channelCode, buffer.data(), c.bytes), 1);
    EXPECT_EQ(std::wstring(buffer.data()), c.text);
    for (size_t i = c.bytes / sizeof(wchar_t); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], L'#');
  }
  // Fewer bytes than one wide character: not even the NUL fits, so the first element must keep its
  // filler while the call still answers 1.
  for (uint32_t bytes : {0u, 1u, 3u}) {
    wchar_t buffer[2] = {L'#', L'#'};
    EXPECT_EQ(QvGetErrorStringW(QV_STATUS_SUCCESS, buffer, bytes), 1);
    EXPECT_EQ(buffer[0], L'#');
  }
}

}  // namespace
