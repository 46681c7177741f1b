/*
 * Writes the cleanup log as plain text in the Windows directory. Open works out the path and
 * writes the opening heading, so it must run before other entries can be kept. Heading and Item
 * differ only in the format they hand to Write, which opens, appends and closes the file each
 * time, so Close has no handle to release.
 */
#include <cstdio>
#include <ctime>

#include "Oldsweep.h"
#include "QvWinPath.h"

namespace qv::oldsweep {

namespace {

constexpr size_t kLineLimit = 255;

std::string DirectoryJoin(std::string folder, const std::string& name) {
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder + name;
}

}  // namespace

void CleanupLog::Open() {
  char windows[256];
  // A result as large as the buffer means the path did not fit; path_ then stays empty and Write
  // drops each line.
  if (os::GetWindowsDirectory(windows, sizeof windows) >= sizeof windows) return;
  path_ = DirectoryJoin(windows, "VeskOldsweep.log");
  Heading("Log File Started");
  DateAndTime();
}

void CleanupLog::Close() {
  Heading("Log File Ended");
  DateAndTime();
}

void CleanupLog::Heading(const std::string& text) const { Write("\n%s\n", text); }

void CleanupLog::Item(const std::string& text) const { Write("\t%s\n", text); }

void CleanupLog::DateAndTime() const {
  // The default short date and long time of the user's locale ("12/15/2026", "2:05:09 AM").
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%d/%d/%04d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  std::snprintf(time, sizeof time, "%d:%02d:%02d %s", hour, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  Item(date);
  Item(time);
}

void CleanupLog::Write(const char* format, const std::string& text) const {
  if (path_.empty()) return;
  const auto host = os::HostPath(path_);
  if (!host) return;
  std::FILE* file = std::fopen(host->c_str(), "a+");
  if (!file) return;
  // The cut is made before formatting, so the line break in the format survives even for an
  // overlong text.
  std::fprintf(file, format, text.substr(0, kLineLimit).c_str());
  std::fclose(file);
}

}  // namespace qv::oldsweep
