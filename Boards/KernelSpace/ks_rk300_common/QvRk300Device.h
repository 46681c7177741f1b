// CRk300Device: the board device of an older-generation driver (Rk300Device.cpp): Plug and Play
// start, stop and removal claiming the board's ranges, DMA adapter and interrupt, the board's
// initialisation through the family's hardware object, its ISR and DPC (Rk300Interrupts.cpp), and
// its place in the global list and in a system (chain position, master, next board).
#pragma once

#include <cstdint>

#include "QvDrvEventLog.h"
#include "QvKernel.h"
#include "QvRk300Base.h"
#include "QvRk300Driver.h"
#include "QvRk300Systems.h"

namespace qv::kdrv::rk300 {

class CRk300Device : public qv::kernel::Device {
 public:
  static constexpr uint32_t kSampleBufferBytes = 16 * 1024;
  static constexpr uint32_t kCalibrationCodes = 64;

  CRk300Device(qv::kernel::Device& physicalDevice, CRk300Driver& driver, uint32_t unit);
  ~CRk300Device() override;

  qv::kernel::NTSTATUS OnStartDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnStopDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnRemoveDevice(qv::kernel::Irp& irp) override;

  // Board initialisation at start: 1 on success.
  int InitBoard();
  void ReleaseBoardResources();

  CRk300Base& hardware() { return *hardware_; }
  CRk300Driver& driverObject() { return driver_; }
  uint32_t unit() const { return unit_; }
  bool started() const { return started_; }
  // "\DosDevices\<token>Device<n>".
  const qv::kernel::CountedString& linkName() const { return linkName_; }

  // The ISR (device IRQL) and the DPC.
  bool InterruptService();
  void InterruptDpc();

  // ---- the system the board belongs to (Rk300Systems.cpp) ----
  RK300_SYSTEM_RECORD* system = nullptr;
  CRk300Device* master = nullptr;
  CRk300Device* nextBoard = nullptr;  // on the global list, or in the chain
  uint16_t chainPosition = 0;
  // Lookups on the board's system, walking the chain from its master (positions from 1).
  CRk300Device* FindBoardByNumber(uint32_t position);
  CRk300Device* FindBoardByChannel(uint32_t channel);
  CRk300Device* FindBoardByTrigger(uint32_t trigger);
  CRk300Device* FindBoardForSource(int32_t source);
  uint32_t GetInputForChannel(uint32_t channel);
  int32_t GetInputForSource(int32_t source);
  // Forgets the system, in step with the board's ISR.
  void LeaveSystem();
  // Fills the system information of the record this board masters.
  void FillSystemInfo(RK300_SYSTEM_RECORD& record, uint16_t boards);

  uint8_t* sampleBuffer = nullptr;
  uint16_t* calibrationTable = nullptr;
  CEventLogWriter eventLog{0, false};

 private:
  static bool InterruptEntry(qv::kernel::Interrupt& interrupt, void* device);
  static void DpcEntry(qv::kernel::Dpc& dpc, void* device, void*, void*);
  bool AllocateBoardBuffers();
  void FreeBoardBuffers();

  CRk300Driver& driver_;
  const uint32_t unit_;
  CRk300Base* hardware_ = nullptr;
  qv::kernel::CountedString linkName_;
  qv::kernel::MemoryRange rangeA_;
  qv::kernel::PortRange rangeB_, rangeC_;
  qv::kernel::DmaAdapter* adapter_ = nullptr;
  qv::kernel::Interrupt interrupt_;
  qv::kernel::Dpc dpc_;
  bool started_ = false;
};

}  // namespace qv::kdrv::rk300
