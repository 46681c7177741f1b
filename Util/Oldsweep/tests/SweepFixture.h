// A computer to sweep: a fresh root with drive C:, FileLegacy.ini in C:\Media (the current
// directory) and the Windows version chosen per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Oldsweep.h"

namespace qv::oldsweep::test {

enum class Windows { Xp, Nt4, Me, Win95, Nt351 };

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Makes the computer this Windows.
  static void SetWindows(Windows windows);
  // FileLegacy.ini in the current directory.
  static void WriteIni(const std::string& text);
  // A file below the root (path relative to it), with its parents.
  static void Touch(const std::filesystem::path& relative, bool readOnly = false);
  static bool Exists(const std::filesystem::path& relative);
  static std::filesystem::path Root();
  // The whole log so far.
  static std::string LogText();
  static bool KeyExists(const std::string& path);
};

}  // namespace qv::oldsweep::test
