// A register window: what a device decodes behind one BAR (memory or I/O space). A model declares
// each register with the access sizes it accepts, its read and write handlers and whether it is a
// status or a data register, and may declare plain memory areas (descriptor memory, sample
// buffers) inside the window. Everything else is misuse: logged, a read answers all ones (as an
// access nobody claims does), a write is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QvSimAccessLog.h"

namespace qv::sim {

// Access sizes a register accepts: a mask of 1, 2, 4, 8 bytes.
enum AccessSize : uint8_t { kByte = 1, kWord = 2, kDword = 4, kQword = 8 };

// What a read of a register is to the virtual clock (docs/sim/README.md, "Time"). A status
// register is what a driver polls while it waits: each read is a turn of a busy wait and moves
// the clock on. A data register (a FIFO, a flash array, sample memory) is what it reads its data
// from: reading it costs no virtual time, however often the same value comes back. Memory areas
// are data.
enum class ReadKind : uint8_t { Status, Data };

class RegisterWindow {
 public:
  using ReadHandler = std::function<uint64_t(uint32_t offset, unsigned width)>;
  using WriteHandler = std::function<void(uint32_t offset, unsigned width, uint64_t value)>;

  RegisterWindow(uint8_t bar, bool io, uint32_t size, AccessLog& log, Clock& clock)
      : bar_(bar), io_(io), size_(size), log_(log), clock_(clock) {}
  RegisterWindow(const RegisterWindow&) = delete;
  RegisterWindow& operator=(const RegisterWindow&) = delete;

  // A register at offset, accessible with the sizes of the mask (an access may start inside it
  // when the mask allows the smaller size at that alignment). A missing handler makes the register
  // read as 0 or ignore writes.
  void Register(uint32_t offset, uint8_t sizes, ReadHandler read, WriteHandler write, ReadKind kind = ReadKind::Status);
  // A block of plain memory at offset: any access size, any alignment inside it.
  void Memory(uint32_t offset, uint32_t size);

  // *kind (when given) receives what answered the read: a data register or memory area, or a
  // status register (also an access nobody decodes).
  uint64_t Read(uint32_t offset, unsigned width, ReadKind* kind = nullptr);
  void Write(uint32_t offset, unsigned width, uint64_t value);
  // count reads of the one register at offset into consecutive elements of width bytes (a FIFO
  // drained into a buffer); logged as one record whose value is the count.
  void ReadRepeated(uint32_t offset, unsigned width, void* dst, uint32_t count, ReadKind* kind = nullptr);
  // Block access of the memory areas (and of registers, one access per width bytes).
  void ReadBlock(uint32_t offset, void* dst, uint32_t bytes, unsigned width);
  void WriteBlock(uint32_t offset, const void* src, uint32_t bytes, unsigned width);

  uint8_t bar() const { return bar_; }
  bool io() const { return io_; }
  uint32_t size() const { return size_; }
  // Direct view of a memory area (for the model itself); nullptr when offset is not in one.
  uint8_t* MemoryAt(uint32_t offset, uint32_t bytes);

 private:
  struct Reg {
    uint32_t offset;
    uint8_t span;   // largest accepted size: the register covers [offset, offset + span)
    uint8_t sizes;
    ReadKind kind;
    ReadHandler read;
    WriteHandler write;
  };
  struct Area {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };

  const Reg* FindRegister(uint32_t offset, unsigned width) const;
  // The register covering offset as the map's lookup finds it: the one with the greatest start at
  // or below offset, while offset lies inside its span.
  const Reg* CoveringRegister(uint32_t offset) const;
  // Keeps the direct table of the offsets a new register at offset changed.
  void IndexRegister(uint32_t offset, const Reg* reg);
  Area* FindArea(uint32_t offset, uint32_t bytes);
  void Misuse(uint32_t offset, unsigned width, uint64_t value, const char* what);
  void Record(AccessKind kind, uint32_t offset, unsigned width, uint64_t value, const char* note = nullptr);

  uint8_t bar_;
  bool io_;
  uint32_t size_;
  AccessLog& log_;
  Clock& clock_;
  std::map<uint32_t, Reg> registers_;
  // Every access looks its register up: below kDirectOffsets, by a table of each byte offset's
  // register (an index into directRegisters_ plus one, 0 for none); registers further out keep the
  // map's lookup for the whole window.
  static constexpr uint32_t kDirectOffsets = 0x10000;
  std::vector<uint16_t> directIndex_;
  std::vector<const Reg*> directRegisters_;
  bool direct_ = true;
  std::vector<Area> areas_;
};

}  // namespace qv::sim
