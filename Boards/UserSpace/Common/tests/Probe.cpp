// A second process for the hardware libraries' tests. It runs the commands of its command line in
// order and prints one line for each:
//   load <library>    loads the library by name ("QvKarst.dll")  -> "load 1" or "load 0 <reason>"
//   table <name>      maps the system table "<name>" ("QvKarst-shared") and prints it:
//                     "attached <n> systems <count>", then per counted row
//                     "row <i> <handle> <device name> <board type> <segment size>"
//   hold-lock <name>  takes the table's lock -> "holding"
//   section <name>    maps an older library's shared section ".QvImber" -> "attached <n> systems <count>"
//   hold-section-lock <name>  takes the section's lock -> "holding"
//   take <handle>     initialises the system of that driver handle (hexadecimal) through the
//                     library loaded last, then cleans it up -> "take <init> <cleanup>"
//   wait              until its standard input closes
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "QvDriverInterface.h"
#include "QvError.h"
#include "QvModule.h"
#include "QvSharedRegion.h"
#include "QvSharedMemory.h"
#include "QvSystemTable.h"

namespace {

using qv::hwlib::SystemTable;
using Region = qv::disp::CSharedMemory<qv::hwlib::kTableRegionSize>;

void WaitForInputToClose() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qv::os::HMODULE library = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const char* argument = i + 1 < argc ? argv[i + 1] : "";
    if (command == "load") {
      library = qv::os::LoadModule(argument);
      std::printf("load %d %s\n", library ? 1 : 0, library ? "" : qv::os::GetLastErrorText().c_str());
      ++i;
    } else if (command == "take") {
      const auto init = reinterpret_cast<QvDrvAcquisitionSystemInitFn*>(
          qv::os::GetModuleSymbol(library, "QvDrvAcquisitionSystemInit"));
      const auto cleanup = reinterpret_cast<QvDrvAcquisitionSystemCleanupFn*>(
          qv::os::GetModuleSymbol(library, "QvDrvAcquisitionSystemCleanup"));
      if (!init || !cleanup) return 2;
      const auto handle = static_cast<uint32_t>(std::stoul(argument, nullptr, 16));
      const QV_STATUS taken = init(handle, 1);
      std::printf("take %d %d\n", taken, cleanup(handle));
      ++i;
    } else if (command == "table") {
      Region region(argument);
      const auto* table = region.As<SystemTable>();
      if (!table) return 2;
      std::printf("attached %u systems %u\n", table->attachedCount, table->systemCount);
      for (uint32_t row = 0; row < qv::hwlib::CountedRows(*table); ++row) {
        const auto& entry = table->rows[row];
        std::printf("row %u 0x%x %.63s %u %" PRId64 "\n", row, entry.handle, entry.deviceName,
                    qv::hwlib::ReadInfo(entry).BoardType, qv::hwlib::ReadAcquisition(entry).SegmentSize);
      }
      ++i;
    } else if (command == "hold-lock") {
      Region region(argument);
      if (!region.As<SystemTable>()) return 2;
      const qv::os::RegionLock lock(region.region());
      std::printf(lock.held() ? "holding\n" : "not held\n");
      WaitForInputToClose();
      ++i;
    } else if (command == "section" || command == "hold-section-lock") {
      auto section = qv::os::OpenModuleSection(argument, sizeof(qv::hwlib::OlderSystemTable));
      if (!section) return 2;
      auto& table = *static_cast<qv::hwlib::OlderSystemTable*>(section.data());
      if (command == "section") {
        std::printf("attached %u systems %u\n", table.attachedCount, table.systemCount);
      } else {
        const qv::os::RegionLock lock(section);
        std::printf(lock.held() ? "holding\n" : "not held\n");
        WaitForInputToClose();
      }
      ++i;
    } else if (command == "wait") {
      WaitForInputToClose();
    }
  }
  return 0;
}
