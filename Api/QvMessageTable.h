// The API library's message table: the one place that turns a QV_STATUS into text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QvStatus.h"

namespace qv::api {

// Text of one message id (500 + code for success codes, 1000 + error number for errors); none
// when the table has no such id.
std::optional<std::string_view> MessageText(int64_t id);

// The full text of a status code. A code below -65536 carries a channel in the high word of its
// negated value: the low word selects the text and the channel replaces its "%d".
std::string StatusText(QV_STATUS code);

}  // namespace qv::api
