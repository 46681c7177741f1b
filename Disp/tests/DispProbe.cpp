// A program that links the dispatcher, as the API library does, for the tests that need another
// process. It runs the commands of its command line in order and prints one line per command:
//   count <mode>             -> "count <status> <count>"
//   handles                  -> "handles <n> <handle>..."
//   update <driver> <system> -> "update <status>"
//   params <system>          -> "params <status> <driver handle the library saw>"
//   do <system>              -> "do <status>"
//   open <system>            -> "open <status>"
//   caps <code>              -> "caps <status> <size>" (_QvDrvGetBoardCaps with size 32)
//   libraries                -> "library <index> <outcome> <file name>" for each
//   hold                     -> "holding", then waits until its standard input closes
//   attached <n>             -> "attached": writes n into the shared table's attach count, as
//                               any member of the package's group can
// Arguments it does not know (the test program's switches, "/disp") are skipped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvDisp.h"
#include "QvDispShared.h"
#include "QvDriverInterface.h"
#include "QvSharedMemory.h"

namespace {

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto argument = [&](int n) { return i + n < argc ? Number(argv[i + n]) : 0u; };
    if (command == "count") {
      uint16_t count = 0;
      const QV_STATUS status = QvDrvGetAcquisitionSystemCount(static_cast<uint16_t>(argument(1)), &count);
      std::printf("count %d %u\n", status, count);
      i += 1;
    } else if (command == "handles") {
      uint32_t handles[64] = {};
      const QV_STATUS n = QvDrvGetAcquisitionSystemHandles(handles, sizeof handles);
      std::printf("handles %d", n);
      for (QV_STATUS k = 0; k < n; ++k) std::printf(" 0x%x", handles[k]);
      std::printf("\n");
    } else if (command == "update") {
      std::printf("update %d\n", QvDrvUpdateLookupTable(argument(1), argument(2)));
      i += 2;
    } else if (command == "params") {
      uint32_t seen = 0;
      const QV_STATUS status = QvDrvGetParams(argument(1), 40, &seen);
      std::printf("params %d 0x%x\n", status, seen);
      i += 1;
    } else if (command == "do") {
      std::printf("do %d\n", QvDrvDo(argument(1), QV_ACTION_START, nullptr));
      i += 1;
    } else if (command == "open") {
      std::printf("open %d\n", QvDrvOpenSystemForRm(argument(1)));
      i += 1;
    } else if (command == "caps") {
      uint32_t size = 32;
      const QV_STATUS status = _QvDrvGetBoardCaps(argument(1), QV_PARAM_BOARD_CAPS, nullptr, &size);
      std::printf("caps %d 0x%x\n", status, size);
      i += 1;
    } else if (command == "libraries") {
      QVDISP_LIBRARY_INFO info{};
      info.Size = sizeof info;
      for (uint32_t index = 0; QvDispGetLibraryInfo(index, &info) == QV_STATUS_SUCCESS; ++index) {
        std::printf("library %u %u %s\n", index, info.Outcome, info.FileName);
      }
    } else if (command == "attached") {
      qv::disp::CSharedMemory<sizeof(qv::disp::QVDISP_SHARED)> table(qv::disp::kSharedTableBaseName);
      if (auto* shared = table.As<qv::disp::QVDISP_SHARED>()) shared->AttachCount = argument(1);
      std::printf("attached\n");
      i += 1;
    } else if (command == "hold") {
      std::printf("holding\n");
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
    }
  }
  return 0;
}
