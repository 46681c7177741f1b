// QvQuendaWdm in the kernel host: the package's registry entries with the first family's files,
// then the high-speed family's shipped files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

class QuendaHostTest : public DriverHostTest {
 protected:
  // Whether commits calibrate the front ends (else NeverCalibrateDc: the DC offsets alone), as
  // the tests of the front ends' calibration and of the external trigger's ask.
  virtual bool CalibrateFrontEnds() const { return false; }
  bool InstallPackage() override {
    if (!InstallKarstPackage()) return false;
    if (!CalibrateFrontEnds()) {
      os::RegKey key;
      if (key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvQuenda\\Parameters") != os::ERROR_SUCCESS) {
        return false;
      }
      key.WriteDword("NeverCalibrateDc", 1);
    }
    for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) {
      std::ofstream(os::DriversDir() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return true;
  }
  // The model's events of a topic (every topic: ""): {time, "<topic> <text>"} in order.
  std::vector<std::pair<int64_t, std::string>> Events(unsigned slot, const std::string& topic) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " log " + topic, &reply));
    std::vector<std::pair<int64_t, std::string>> events;
    std::istringstream lines(reply);
    std::string line;
    std::getline(lines, line);  // "ok"
    while (std::getline(lines, line)) {
      // "<sequence> t=<time> <topic> <text>"
      std::istringstream words(line);
      std::string sequence, time, text;
      words >> sequence >> time;
      std::getline(words, text);
      events.emplace_back(std::stoll(time.substr(2)), text.empty() ? text : text.substr(1));
    }
    return events;
  }
  // The values a processor command was sent with on a board, in order.
  std::vector<uint32_t> CommandValues(unsigned slot, uint32_t command) {
    std::vector<uint32_t> values;
    for (const auto& [time, text] : Events(slot, "nios")) {
      std::istringstream words(text);
      std::string topic, name, value;
      if (words >> topic >> name >> value && name.rfind("0x", 0) == 0 && std::stoul(name, nullptr, 16) == command) {
        values.push_back(static_cast<uint32_t>(std::stoul(value, nullptr, 16)));
      }
    }
    return values;
  }
  // The value a processor command was last sent with on a board (0xDEAD: never).
  uint32_t LastCommand(unsigned slot, uint32_t command) {
    const std::vector<uint32_t> values = CommandValues(slot, command);
    return values.empty() ? 0xDEAD : values.back();
  }
};


// One board's system in the kernel host, initialised by this process.
class QuendaRequestTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\nslot 1 Quenda model=1\n"; }
  // Counts the boards as independent systems and makes this process the owner of system's.
  static void Initialise(Client& system) {
    ASSERT_TRUE(system.valid());
    ASSERT_EQ(system.Count(1).Count, 2);
    ASSERT_EQ(system.Init(), 1);
  }
};

// The texts (%2) of the driver's System-log entries, oldest first.
inline std::vector<std::string> DriverTexts() {
  std::vector<std::string> texts;
  os::EventLogReader log("System");
  for (os::EventRecord record; log.Next(record);) {
    if (record.source == "QvQuenda") texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : "");
  }
  return texts;
}

inline size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

}  // namespace qv::kdrv::test
