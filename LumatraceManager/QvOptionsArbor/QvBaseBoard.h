// The base-board flash of one board as the firmware write sees it: where an on-board processing
// image, its header and its validity marker lie, written and verified through the API's flash
// parameters. Each flash transfer runs on a worker thread while the GUI thread keeps taking its
// messages; every step is a status line to the process's top-level windows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QvDriverInterface.h"
#include "QvDriverIoctl.h"
#include "QvManagerModules.h"

namespace qv::manager::arbor {

// Flash targets of a transfer and its directions.
enum FlashTarget : uint32_t { kAddonFlash = 1, kBaseBoardFlash = 2, kNonVolatileBlock = 3 };
enum FlashDirection : uint32_t { kFlashWrite = 1, kFlashRead = 2 };

// Exit code of a worker that cannot reach the API library.
inline constexpr int32_t kFlashWorkerNoApi = -22;

inline constexpr uint32_t kFlashSignature = 0x4B534556;  // "VESK": a valid image
inline constexpr uint32_t kFixedImageStride = 0x100000;
inline constexpr uint32_t kFixedImageTable = 0x300000;
inline constexpr uint32_t kFixedImageTableSize = 32;
inline constexpr uint32_t kFixedMarkers = 0x380000;

struct FlashTransferArgs {
  QVDRV_FLASH_REQUEST* request;
  uint32_t handle;
  FlashTarget target;
  uint32_t direction;  // kFlashWrite, any other value reads
};

// The worker's procedure: loads the API library for itself and makes the transfer. Its result is
// the API status (kFlashWorkerNoApi when the library or the call cannot be had).
int32_t FlashTransferThread(IModuleLoader& loader, const FlashTransferArgs& args);

// A worker thread that makes one transfer after the other as FlashTransferThread does, through the
// API library it loads once. The thread lives as long as the object (a board's whole write), so a
// transfer costs a hand-over, not a thread and a library load.
class FlashWorker {
 public:
  explicit FlashWorker(IModuleLoader& loader);
  ~FlashWorker();
  FlashWorker(const FlashWorker&) = delete;
  FlashWorker& operator=(const FlashWorker&) = delete;

  // Hands the transfer to the worker and waits for it while the GUI thread takes its messages
  // (PumpMessages); returns the worker's result.
  int32_t Run(const FlashTransferArgs& args);
  // The transfers one after the other in one hand-over, up to the first that fails, then (when
  // none failed) check, on the worker too: the data it reads stays in that core's cache. The result
  // of each transfer (those not made: 0); the index of the failed one (the count when none failed).
  size_t RunAll(const std::vector<FlashTransferArgs>& transfers, std::vector<int32_t>& results,
                const std::function<void()>& check = {});

 private:
  void Loop();

  IModuleLoader& loader_;
  std::mutex mutex_;
  std::condition_variable job_;
  std::vector<FlashTransferArgs> next_;
  std::function<void()> check_;
  bool stop_ = false;
  std::atomic<bool> finished_{false};
  std::vector<int32_t> results_;  // written by the worker before finished_
  std::unique_ptr<ModuleRef> api_;  // the worker's own
  std::thread thread_;
};

// One transfer on a worker of its own (FlashWorker::Run).
int32_t RunFlashTransfer(IModuleLoader& loader, const FlashTransferArgs& args);

// An abstract flash target: the operations the firmware write calls.
class CFirmware {
 public:
  virtual ~CFirmware() = default;
  virtual bool Initialize() = 0;
  virtual bool WriteHeader(uint32_t version, uint32_t optionId) = 0;
  virtual bool ReadHeader(std::vector<uint8_t>& header) = 0;
  virtual bool WriteImage(uint32_t size, const uint8_t* data) = 0;
  virtual bool WriteChecksum(bool clear) = 0;
};

class CBaseBoard : public CFirmware {
 public:
  // The board of a single-board system and the image slot written (1 or 2; 0 is the default image).
  CBaseBoard(IModuleLoader& loader, uint32_t handle, uint32_t imageIndex);
  ~CBaseBoard() override;

  bool Initialize() override;
  bool WriteHeader(uint32_t version, uint32_t optionId) override;
  // The header of the slot: its 8 bytes (table layout) or the 32-byte image table (fixed layout).
  bool ReadHeader(std::vector<uint8_t>& header) override;
  bool WriteImage(uint32_t size, const uint8_t* data) override;
  bool WriteChecksum(bool clear) override;

  const QVBOARD_CAPS& Caps() const { return caps_; }

 private:
  using GetErrorStringFn = int32_t (*)(int32_t, char*, int32_t);
  using GetFn = int32_t (*)(uint32_t, uint32_t, uint32_t, void*);

  bool TableLayout() const { return caps_.FlashLayout != 0; }
  // The flash offsets of slot k's image, header and marker (64-bit: a transfer past 4 GiB is refused).
  uint64_t ImageOffset() const;
  uint64_t HeaderOffset() const;
  uint64_t MarkerOffset() const;
  // Sends one status line.
  void Report(const std::string& line);
  // A failure line, then the API's text of the status.
  void ReportStatus(const std::string& line, int32_t status);
  // One transfer of length bytes at offset through a worker; the status.
  int32_t Transfer(uint32_t direction, uint64_t offset, uint32_t length, void* data);
  bool RefuseDefaultImage();

  IModuleLoader& loader_;
  FlashWorker worker_;
  std::unique_ptr<ModuleRef> api_;
  GetErrorStringFn getErrorString_ = nullptr;
  GetFn get_ = nullptr;
  uint32_t handle_;
  uint32_t imageIndex_;
  std::vector<uint8_t> header_;  // the header being written
  std::vector<uint8_t> readBack_;  // kept between images: a 1 MiB buffer is not mapped anew each time
  QVBOARD_CAPS caps_{};
  std::string text_;
};

}  // namespace qv::manager::arbor
