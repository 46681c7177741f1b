/*
 * Turns status codes into text by way of a numeric message id. StatusText derives the id from the
 * sign and size of the code, MessageText finds it by binary search in a table fixed at compile
 * time, and WithChannel fills in the channel number when the code carries one. For an id the table
 * lacks, StatusText falls back to a fixed text. The table is constant, so calls need no lock and
 * no setup.
 */
#include "QvMessageTable.h"

#include <algorithm>
#include <array>

namespace qv::api {
namespace {

// The text views a string literal, which has static storage, so the views that MessageText hands
// out stay valid without a copy.
struct Message {
  int64_t id;
  std::string_view text;
};

// StatusText passes only 0 here and adds its value to the 64-bit result, because this sum is
// formed in the type of the code and a very large code could overflow it.
constexpr int64_t SuccessId(QV_STATUS code) { return 500 + code; }
// Errors are negative, so subtracting makes the id rise as the code falls: -5 becomes 1005. The
// code is widened before the subtraction.
constexpr int64_t ErrorId(QV_STATUS code) { return 1000 - int64_t{code}; }

// Success ids are looked up only for values above 0, so the lowest one StatusText asks for is 501.
constexpr int64_t kUnnecessaryId = 500;  // in the table, though no code looks it up
constexpr int64_t kChannelUnit = 65536;  // a channel is carried in multiples of this

// Sorted by id (checked below).
constexpr std::array kMessages = std::to_array<Message>({
    {kUnnecessaryId, "Unnecessary operation"},
    {SuccessId(QV_STATUS_SUCCESS), "Sucessful Operation"},
    {SuccessId(QV_STATUS_COERCED), "Configuration Coerced"},
    {SuccessId(QV_STATUS_ASYNC_ACCEPTED), "Asynchronous request succeeded"},
    {SuccessId(QV_STATUS_MINMAX_QUEUE_EMPTY), "MinMax detection: Segment Info queue is empty"},
    {ErrorId(QV_E_NOT_INITIALIZED), "Vesk driver not initialized."},
    {ErrorId(QV_E_RM_FAILURE), "Resource Manager unspecified failure"},
    {ErrorId(QV_E_RM_INTERFACE), "Resource Manager invalid interface"},
    {ErrorId(QV_E_HANDLE_LOCKED), "Handle already locked"},
    {ErrorId(QV_E_INVALID_HANDLE), "Invalid handle"},
    {ErrorId(QV_E_INVALID_REQUEST), "Invalid request parameter"},
    {ErrorId(QV_E_NO_SYSTEM), "No digitizer system found"},
    {ErrorId(QV_E_MEMORY), "Failed memory allocation"},
    {ErrorId(QV_E_LOCK_FAILED), "Lock system failed"},
    {ErrorId(QV_E_STRUCT_SIZE), "Invalid structure size"},
    {ErrorId(QV_E_INVALID_STATE), "Invalid action in current state"},
    {ErrorId(QV_E_EVENT_TYPE), "Invalid event type"},
    {ErrorId(QV_E_CREATE_SHARED), "Cannot create shared memory region"},
    {ErrorId(QV_E_FILENAME), "Invalid filename"},
    {ErrorId(QV_E_MAP_SHARED), "Cannot map shared memory region"},
    {ErrorId(QV_E_START_ADDRESS), "Invalid start address"},
    {ErrorId(QV_E_LENGTH), "Invalid length"},
    {ErrorId(QV_E_SOCKET), "Windows socket error"},
    {ErrorId(QV_E_RM_COMMUNICATION), "Resource Manager communication error"},
    {ErrorId(QV_E_NO_MATCHING_SYSTEM), "No digitizer system found with the requested requirements"},
    {ErrorId(QV_E_NULL_POINTER), "Usage of NULL pointer"},
    {ErrorId(QV_E_CHANNEL_INDEX), "Invalid channel index"},
    {ErrorId(QV_E_TRIGGER_INDEX), "Invalid trigger index"},
    {ErrorId(QV_E_EVENT_TYPE_2), "Invalid event type"},
    {ErrorId(QV_E_BUFFER_TOO_SMALL), "Buffer too small"},
    {ErrorId(QV_E_INVALID_PARAMETER), "Invalid parameter"},
    {ErrorId(QV_E_SAMPLE_RATE), "Invalid sample rate"},
    {ErrorId(QV_E_NO_EXT_CLOCK), "No external clock support"},
    {ErrorId(QV_E_MULREC), "Mulrec : Invalid size or count"},
    {ErrorId(QV_E_SEGMENT_SIZE), "Invalid segment size"},
    {ErrorId(QV_E_DEPTH_GT_SEGMENT), "Depth greater than segment size"},
    {ErrorId(QV_E_CALIBRATION_MODE), "Invalid calibration mode"},
    {ErrorId(QV_E_TRIGGER_CONDITION), "Invalid trigger condition"},
    {ErrorId(QV_E_TRIGGER_LEVEL), "Invalid trigger level"},
    {ErrorId(QV_E_TRIGGER_SOURCE), "Invalid trigger source"},
    {ErrorId(QV_E_NO_EXT_TRIGGER), "No external trigger support"},
    {ErrorId(QV_E_ACQUISITION_MODE), "Invalid acquisition mode"},
    {ErrorId(QV_E_IMPEDANCE), "Invalid impedance"},
    {ErrorId(QV_E_GAIN), "Invalid gain"},
    {ErrorId(QV_E_COUPLING), "Invalid coupling"},
    {ErrorId(QV_E_NOT_DWORD_ALIGNED), "Buffer not DWORD aligned"},
    {ErrorId(QV_E_PRETRIGGER_DEPTH), "Pretrigger depth exceeds the maximum supported value"},
    {ErrorId(QV_E_TRIGGER_DEPTH), "Invalid trigger depth (not multiple of depth resolution)"},
    {ErrorId(QV_E_INVALID_FUNCTION), "Invalid function"},
    {ErrorId(QV_E_TIMEOUT), "Timeout error"},
    {ErrorId(QV_E_PARAMETER_ID), "Invalid parameter ID"},
    {ErrorId(QV_E_INVALID_POINTER), "Invalid pointer"},
    {ErrorId(QV_E_DMA_BUFFER_TOO_BIG), "DMA: Buffer too big"},
    {ErrorId(QV_E_ASYNC_PENDING), "Pending asynchronous operation"},
    {ErrorId(QV_E_CHANNEL_COUNT), "Invalid channel count"},
    {ErrorId(QV_E_TRIGGER_COUNT), "Invalid trigger count"},
    {ErrorId(QV_E_SEGMENT), "Invalid segment"},
    {ErrorId(QV_E_SEGMENT_COUNT), "Invalid segment count"},
    {ErrorId(QV_E_CAPS_ID), "Invalid CapsID"},
    {ErrorId(QV_E_HANDLE_NOT_IN_USE), "Handle not in use"},
    {ErrorId(QV_E_KERNEL_MEMORY), "Kernel memory allocation failed"},
    {ErrorId(QV_E_TRANSFER_MODE), "Invalid transfer mode"},
    {ErrorId(QV_E_ASYNC_NOT_SUPPORTED), "Asynchronous calls not supported"},
    {ErrorId(QV_E_TOO_MANY_ENGINES), "Too many trigger engines"},
    {ErrorId(QV_E_TOO_MANY_TRIGGER_MASTERS), "Too many trigger masters"},
    {ErrorId(QV_E_SEGMENT_GT_TRIGGER_DEPTH), "Segment size is bigger then trigger depth"},
    {ErrorId(QV_E_FIRMWARE_VERSION), "Invalid firware version"},
    {ErrorId(QV_E_TRIGGER_HOLDOFF), "Trigger Holdoff is invalid"},
    {ErrorId(QV_E_TRIGGER_DELAY), "Trigger Delay is invalid"},
    {ErrorId(QV_E_STREAM_BUFFER), "Invalid Streaming buffer"},
    {ErrorId(QV_E_FIFO_OVERFLOW), "Error HW FIFO overlow"},
    {ErrorId(QV_E_CARD_INDEX), "Invalid card index"},
    {ErrorId(QV_E_ASYNC_TOKEN), "Invalid token for Asynchronous transfer"},
    {ErrorId(QV_E_MASTER_SLAVE_MISMATCH), "Discrepancies between Master and Slave boards"},
    {ErrorId(QV_E_FIR_MULTIPLIER), "The mutiplier parameter of FIR structure is invalid."},
    {ErrorId(QV_E_MINMAX_QUEUE), "The MinMax driver internal queue is invalid"},
    {ErrorId(QV_E_NO_FREE_ENGINE),
     "Cannot find a free trigger engine dedicated for channel or card."},
    {ErrorId(QV_E_MULREC_TOO_BIG), "Mulrec raw data exeeds 4G bytes"},
    {ErrorId(QV_E_FILTER), "Invalid filter value"},
    {ErrorId(QV_E_DC_OFFSET), "Invalid DC offset"},
    {ErrorId(QV_E_EXT_CLOCK_FREQUENCY), "External clock frequency is not supported by this model"},
    {ErrorId(QV_E_EXT_CLOCK_ABSENT), "External clock signal is not present"},
    {ErrorId(QV_E_SYSTEMS_ACTIVE), "Cannot reinitialize when systems are active"},
    {ErrorId(QV_E_CHANNEL_PROTECTION), "Channel Proctection Fault"},
    {ErrorId(QV_E_LOCK_BUSY), "Busy: a lock held by another process did not come free in time"},
    {ErrorId(QV_E_NO_RESOURCES), "No system resources left for this user"},
    {ErrorId(QV_E_FW_COMMAND), "Unrecognized firmware command"},
    {ErrorId(QV_E_FW_NIOS_TIMEOUT), "Nios timeout"},
    {ErrorId(QV_E_FW_DAC_ADDRESS), "Invalid DAC address"},
    {ErrorId(QV_E_FW_DELAY_EDGE), "Invalid delay line edge"},
    {ErrorId(QV_E_FW_SELF_TEST), "Invalid self test mode"},
    {ErrorId(QV_E_FW_NIOS_RESET), "Nios failed on reset"},
    {ErrorId(QV_E_NO_INTERRUPTS), "No system support for interrupts"},
    {ErrorId(QV_E_ADDON_INIT), "Addon initialization failure"},
    {ErrorId(QV_E_CAL_DAC_VOLTAGE), "Calibration DAC failure on voltage"},
    {ErrorId(QV_E_CAL_BUSY_TIMEOUT), "Busy timeout in calibration sequence"},
    {ErrorId(QV_E_CAL_TIMING), "Timing calibration failure"},
    {ErrorId(QV_E_CAL_COARSE_OFFSET), "Coarse offset calibration failed on channel %d"},
    {ErrorId(QV_E_CAL_FINE_OFFSET), "Fine offset calibration failed on channel %d"},
    {ErrorId(QV_E_CAL_GAIN), "Gain calibration failed on channel %d"},
    {ErrorId(QV_E_CAL_POSITION), "Position calibration failed on channel %d"},
    {ErrorId(QV_E_CAL_DAC_RANGE), "Calibration DAC is out of range"},
    {ErrorId(QV_E_CAL_CAPTURE), "Failure to capture on calibration ADC"},
    {ErrorId(QV_E_CAL_REFERENCE_ADC), "Failure to read reference ADC"},
    {ErrorId(QV_E_CAL_ADC), "Failure to read calibration ADC"},
    {ErrorId(QV_E_CAL_INCOMPLETE), "Some channels are not calibrated"},
    {ErrorId(QV_E_CAL_MASTER_SLAVE), "Master/Slave calibration failed"},
    {ErrorId(QV_E_CAL_EXT_TRIGGER), "Ext Trigger calibration failed"},
    {ErrorId(QV_E_NVRAM_BAD), "nvRam content is bad"},
    {ErrorId(QV_E_FLASH_BAD), "FLASH content is bad"},
    {ErrorId(QV_E_EEPROM_BAD), "Eeprom content is bad"},
    {ErrorId(QV_E_ADDON_MISSING), "Addon board is not connected"},
    {ErrorId(QV_E_MISC), "Miscellaneous Error"},
});

// Adding or removing a row has to be matched here; a row lost by accident stops the build.
static_assert(kMessages.size() == 113);
// Searches for a neighbouring pair whose left id is not below the right one. That catches
// duplicates as well as wrong order: 1005 followed by 1005 fails the build. MessageText depends on
// this, since a binary search over unsorted rows could miss an id that is present.
static_assert(std::ranges::adjacent_find(kMessages, std::greater_equal{}, &Message::id) ==
                  kMessages.end(),
              "message ids must be strictly ascending");

constexpr std::string_view kUnknownError = "Unrecognized error code";
constexpr std::string_view kUnknownSuccess = "Unrecognized success code";

// The text with its first "%d" replaced by the channel.
std::string WithChannel(std::string_view format, int64_t channel) {
  std::string text(format);
  // A format without the placeholder comes back unchanged, and the channel is then dropped.
  if (const auto at = text.find("%d"); at != std::string::npos) {
    text.replace(at, 2, std::to_string(channel));
  }
  return text;
}

}  // namespace

std::optional<std::string_view> MessageText(int64_t id) {
  // Gives the first row whose id is not below the one asked for, so a missing id lands on the next
  // higher row: 499 lands on 500.
  const auto it = std::ranges::lower_bound(kMessages, id, {}, &Message::id);
  // The end test comes first, because an id above the last row leaves nothing to dereference. The
  // second test rejects a mere neighbour.
  if (it == kMessages.end() || it->id != id) return std::nullopt;
  return it->text;
}

// There are three cases by value: above 0 is a success id, 0 down to -65536 is a plain error id,
// and anything lower is split into message and channel. The result owns its characters because the
// channel text is built at run time.
std::string StatusText(QV_STATUS code) {
  const int64_t value = code;  // 64-bit: negating INT32_MIN must not overflow
  if (value > 0) return std::string(MessageText(SuccessId(0) + value).value_or(kUnknownSuccess));
  const int64_t negated = -value;
  // Only 0 makes a difference here, positive values having returned already: it takes the error
  // path with id 1000, and if the table has no such row, the success fallback is used.
  const std::string_view unknown = value < 0 ? kUnknownError : kUnknownSuccess;
  // The unit itself still counts as plain, so -65536 looks up id 66536 and carries no channel;
  // -65537 is the first code that is split.
  if (negated <= kChannelUnit)
    return std::string(MessageText(ErrorId(0) + negated).value_or(unknown));
  // For example, -196613 negates to 196613, which is 3 * 65536 + 5, so the remainder gives id 1005
  // and the channel is 3.
  const auto format = MessageText(ErrorId(0) + negated % kChannelUnit);
  // Without a known message the channel is left out too, and as the value is negative here the
  // fallback is the error text.
  if (!format) return std::string(unknown);
  return WithChannel(*format, negated / kChannelUnit);
}

}  // namespace qv::api
