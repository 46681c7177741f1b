// The dispatcher's event-log entries (source "VeskDispatcher"): why each listed hardware library
// loaded or not, and registry values that name no library. Written by the process that read the
// library list (the first one, or the one that enumerated in a new mode), not by every process.
#pragma once

#include <string>
#include <vector>

#include "QvDispatcher.h"

namespace qv::disp {

inline constexpr const char* kEventSource = "VeskDispatcher";

// Event ids (severity in the top bits, facility 3).
inline constexpr uint32_t QVDISP_MSG_LIBRARY_LOADED = 0x40030001;
inline constexpr uint32_t QVDISP_MSG_LIBRARY_NOT_LOADED = 0xC0030002;
inline constexpr uint32_t QVDISP_MSG_VALUE_IGNORED = 0x80030003;

void ReportLoadOutcomes(const std::vector<Library>& libraries, const std::vector<std::string>& ignored);

}  // namespace qv::disp
