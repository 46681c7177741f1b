/*
 * Waitable timers built on timerfd. Creation registers a disarmed descriptor with its reset mode;
 * setting and cancelling then look the handle up through UseTimer, which refuses other kinds. Due
 * times of either sign become one relative delay in nanoseconds.
 */
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "HandleTable.h"
#include "QvSync.h"

namespace qv::os {
namespace {

// Windows file time (100 ns units since 1601-01-01) of the Unix epoch.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;

// 100 ns units to nanoseconds, saturating (a due time centuries away never comes).
int64_t UnitsToNs(int64_t units) { return units > INT64_MAX / 100 ? INT64_MAX : units * 100; }

// Expects ns >= 0: 1,500,000,000 becomes 1 s + 500,000,000 ns.
timespec FromNs(int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

// Holds a timer handle while its descriptor is set.
std::optional<detail::HandleUse> UseTimer(HANDLE timer) {
  auto use = detail::UseHandle(timer);
  if (use && use->entry.kind != detail::HandleKind::Timer) {
    detail::SetError(ERROR_INVALID_HANDLE, "not a timer handle");
    return std::nullopt;
  }
  return use;
}

}  // namespace

HANDLE CreateWaitableTimer(bool manualReset) {
  const int fd = detail::AdoptFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (fd < 0) {
    detail::SetErrnoError("timerfd_create", errno);
    return 0;
  }
  detail::HandleEntry entry;
  entry.kind = detail::HandleKind::Timer;
  entry.manualReset = manualReset;
  return detail::RegisterHandle(fd, std::move(entry));
}

bool SetWaitableTimer(HANDLE timer, int64_t dueTime, int32_t periodMs) {
  const auto use = UseTimer(timer);
  if (!use) return false;
  if (periodMs < 0) {
    detail::SetError(ERROR_INVALID_PARAMETER, "negative timer period");
    return false;
  }
  int64_t delayNs;
  if (dueTime <= 0) {
    // INT64_MIN has no positive counterpart, so negating it would overflow. Otherwise -15,000,000
    // units become 1,500,000,000 ns.
    delayNs = dueTime == INT64_MIN ? INT64_MAX : UnitsToNs(-dueTime);
  } else {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowFileTime = kUnixEpochFileTime + now.tv_sec * 10'000'000 + now.tv_nsec / 100;
    // A due time already past gives 0, which is raised to 1 ns below and so fires at once.
    delayNs = dueTime > nowFileTime ? UnitsToNs(dueTime - nowFileTime) : 0;
  }
  itimerspec spec{};
  spec.it_value = FromNs(delayNs > 0 ? delayNs : 1);  // a zero value would disarm the timer
  // A period of 0 leaves the interval zero, which makes timerfd expire only once.
  spec.it_interval = FromNs(static_cast<int64_t>(periodMs) * 1'000'000);
  if (::timerfd_settime(use->fd(), 0, &spec, nullptr) != 0) {
    detail::SetErrnoError("timerfd_settime", errno);
    return false;
  }
  return true;
}

bool CancelWaitableTimer(HANDLE timer) {
  const auto use = UseTimer(timer);
  if (!use) return false;
  // A zero it_value disarms a timerfd.
  const itimerspec disarmed{};
  if (::timerfd_settime(use->fd(), 0, &disarmed, nullptr) != 0) {
    detail::SetErrnoError("timerfd_settime", errno);
    return false;
  }
  return true;
}

}  // namespace qv::os
