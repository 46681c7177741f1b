/*
 * Routes each access of a window to a register's handler or to a memory area. Registration fills
 * an ordered map and, while it can, a table with an entry per byte offset that points into that
 * map; lookups use the table, or the map once the table has been given up. Single accesses check
 * width and bounds, try the registers, then the memory areas, and log the outcome. Block accesses
 * try a memory area first and otherwise split into single accesses, which then do the checking and
 * logging.
 */
#include "QvSimWindow.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::sim {
namespace {

bool ValidWidth(unsigned width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Shifting a 64-bit value by 64 is undefined, so width 8 takes the full mask directly; width 2
// gives 0xFFFF.
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

}  // namespace

void RegisterWindow::Register(uint32_t offset, uint8_t sizes, ReadHandler read, WriteHandler write, ReadKind kind) {
  // The highest bit of the mask is the span: kByte with kDword is mask 5, span 4. A mask of 0
  // gives span 0, and such a register answers no access.
  const auto span = static_cast<uint8_t>(std::bit_floor(static_cast<unsigned>(sizes)));
  // Registering an offset again reuses its map node: the new handlers replace the old ones, and
  // the pointers kept in directRegisters_ stay valid.
  Reg& reg = registers_[offset];
  reg = Reg{offset, span, sizes, kind, std::move(read), std::move(write)};
  IndexRegister(offset, &reg);
}

void RegisterWindow::IndexRegister(uint32_t offset, const Reg* reg) {
  const uint64_t end = uint64_t{offset} + reg->span;
  // One register ending past kDirectOffsets drops the table for good, since direct_ is not set
  // again. The count limit keeps index plus one within uint16_t, where 0 stands for no register.
  if (!direct_ || end > kDirectOffsets || directRegisters_.size() >= UINT16_MAX) {
    direct_ = false;
    directIndex_ = {};
    directRegisters_ = {};
    return;
  }
  auto slot = std::find(directRegisters_.begin(), directRegisters_.end(), reg);
  if (slot == directRegisters_.end()) slot = directRegisters_.insert(slot, reg);
  const auto index = static_cast<uint16_t>(slot - directRegisters_.begin() + 1);
  if (directIndex_.size() < end) directIndex_.resize(end, 0);
  // From the register's start to the next register's, the new one is the greatest start: inside
  // its span it answers, past it nothing does.
  const auto next = registers_.upper_bound(offset);
  // With a span of 8 at offset 0, a new span of 2 at offset 4 takes entries 4 and 5 and clears 6
  // and 7. The clearing also removes leftovers when a register is replaced by one with a smaller
  // span.
  const uint64_t stop = next == registers_.end() ? directIndex_.size() : std::min<uint64_t>(next->first, directIndex_.size());
  for (uint64_t at = offset; at < stop; ++at) directIndex_[at] = at < end ? index : 0;
}

const RegisterWindow::Reg* RegisterWindow::CoveringRegister(uint32_t offset) const {
  if (direct_) return offset < directIndex_.size() && directIndex_[offset] ? directRegisters_[directIndex_[offset] - 1] : nullptr;
  // The span is not checked here, so the result may end before offset; FindRegister rejects that
  // case.
  auto it = registers_.upper_bound(offset);
  if (it == registers_.begin()) return nullptr;
  return &std::prev(it)->second;
}

// The area starts zero-filled.
void RegisterWindow::Memory(uint32_t offset, uint32_t size) { areas_.push_back(Area{offset, std::vector<uint8_t>(size)}); }

const RegisterWindow::Reg* RegisterWindow::FindRegister(uint32_t offset, unsigned width) const {
  const Reg* found = CoveringRegister(offset);
  if (!found) return nullptr;
  const Reg& reg = *found;
  if (offset + width > reg.offset + reg.span) return nullptr;
  // Widths are powers of two (checked by every caller): the alignment by a mask.
  if (!(reg.sizes & width) || ((offset - reg.offset) & (width - 1)) != 0) return nullptr;
  return &reg;
}

RegisterWindow::Area* RegisterWindow::FindArea(uint32_t offset, uint32_t bytes) {
  for (auto& area : areas_) {
    // Comparing against the bytes remaining avoids a sum that could wrap. In a 16-byte area at
    // 0x100, 4 bytes fit at 0x10C but not at 0x10D, where 3 remain. The range must lie in one
    // area; where areas overlap, the first declared wins.
    if (offset >= area.offset && offset - area.offset <= area.bytes.size() &&
        bytes <= area.bytes.size() - (offset - area.offset)) {
      return &area;
    }
  }
  return nullptr;
}

uint8_t* RegisterWindow::MemoryAt(uint32_t offset, uint32_t bytes) {
  Area* area = FindArea(offset, bytes);
  return area ? area->bytes.data() + (offset - area->offset) : nullptr;
}

void RegisterWindow::Record(AccessKind kind, uint32_t offset, unsigned width, uint64_t value, const char* note) {
  // The log is asked before the record is built, sparing that work for unwanted accesses. Misuse
  // skips this question and adds its record regardless.
  if (!log_.Wants(bar_)) return;
  AccessRecord r;
  r.time = clock_.Now();
  r.kind = kind;
  r.window = bar_;
  r.width = static_cast<uint8_t>(width);
  r.address = offset;
  r.value = value;
  if (note) r.note = note;
  log_.Add(std::move(r));
}

void RegisterWindow::Misuse(uint32_t offset, unsigned width, uint64_t value, const char* what) {
  AccessRecord r;
  r.time = clock_.Now();
  r.kind = AccessKind::Misuse;
  r.window = bar_;
  r.width = static_cast<uint8_t>(width);
  r.address = offset;
  r.value = value;
  r.note = what;
  log_.Add(std::move(r));
}

uint64_t RegisterWindow::Read(uint32_t offset, unsigned width, ReadKind* kind) {
  if (kind) *kind = ReadKind::Status;
  if (!ValidWidth(width) || offset >= size_ || width > size_ - offset) {
    Misuse(offset, width, 0, "read outside the window");
    return AllOnes(width);
  }
  uint64_t value;
  // Registers come before memory areas, so a register laid over an area answers first. If it
  // refuses the size or alignment, the area beneath still can.
  if (const Reg* reg = FindRegister(offset, width)) {
    value = reg->read ? reg->read(offset, width) & AllOnes(width) : 0;
    if (kind) *kind = reg->kind;
  } else if (const uint8_t* bytes = MemoryAt(offset, width)) {
    value = 0;
    std::memcpy(&value, bytes, width);
    if (kind) *kind = ReadKind::Data;
  } else {
    Misuse(offset, width, 0, "read of an undecoded address or with a wrong size");
    return AllOnes(width);
  }
  Record(AccessKind::Read, offset, width, value);
  return value;
}

void RegisterWindow::ReadRepeated(uint32_t offset, unsigned width, void* dst, uint32_t count, ReadKind* kind) {
  auto* out = static_cast<uint8_t*>(dst);
  if (kind) *kind = ReadKind::Status;
  if (!ValidWidth(width) || offset >= size_ || width > size_ - offset) {
    Misuse(offset, width, count, "repeated read outside the window");
    std::memset(out, 0xFF, size_t{count} * width);
    return;
  }
  if (const Reg* reg = FindRegister(offset, width)) {
    // The handler runs once per element, so one with side effects, such as a FIFO, can return a
    // different value each time.
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t v = reg->read ? reg->read(offset, width) & AllOnes(width) : 0;
      std::memcpy(out + size_t{i} * width, &v, width);
    }
    if (kind) *kind = reg->kind;
  } else if (const uint8_t* bytes = MemoryAt(offset, width)) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(out + size_t{i} * width, bytes, width);
    if (kind) *kind = ReadKind::Data;
  } else {
    Misuse(offset, width, count, "repeated read of an undecoded address or with a wrong size");
    std::memset(out, 0xFF, size_t{count} * width);
    return;
  }
  Record(AccessKind::Read, offset, width, count, "repeated");
}

void RegisterWindow::Write(uint32_t offset, unsigned width, uint64_t value) {
  value &= ValidWidth(width) ? AllOnes(width) : 0;
  if (!ValidWidth(width) || offset >= size_ || width > size_ - offset) {
    Misuse(offset, width, value, "write outside the window");
    return;
  }
  if (const Reg* reg = FindRegister(offset, width)) {
    // Logged before the handler runs, so anything the handler logs itself follows the write that
    // caused it.
    Record(AccessKind::Write, offset, width, value);
    if (reg->write) reg->write(offset, width, value);
  } else if (uint8_t* bytes = MemoryAt(offset, width)) {
    Record(AccessKind::Write, offset, width, value);
    std::memcpy(bytes, &value, width);
  } else {
    Misuse(offset, width, value, "write of an undecoded address or with a wrong size");
  }
}

void RegisterWindow::ReadBlock(uint32_t offset, void* dst, uint32_t bytes, unsigned width) {
  auto* out = static_cast<uint8_t*>(dst);
  // The width check must come first: it keeps a width of 0 out of the remainder.
  if (ValidWidth(width) && bytes % width == 0) {
    // A range wholly inside one area is copied at once and logged as one record whose value is the
    // byte count.
    if (const uint8_t* area = MemoryAt(offset, bytes)) {
      std::memcpy(out, area, bytes);
      Record(AccessKind::Read, offset, width, bytes);
      return;
    }
    // Each element is a full Read with its own record: 12 bytes at width 4 read offset, offset + 4
    // and offset + 8. An undecoded element yields ones without stopping the rest.
    for (uint32_t at = 0; at < bytes; at += width) {
      const uint64_t v = Read(offset + at, width);
      std::memcpy(out + at, &v, width);
    }
    return;
  }
  Misuse(offset, width, bytes, "block read with a wrong size");
  std::memset(out, 0xFF, bytes);
}

void RegisterWindow::WriteBlock(uint32_t offset, const void* src, uint32_t bytes, unsigned width) {
  const auto* in = static_cast<const uint8_t*>(src);
  if (ValidWidth(width) && bytes % width == 0) {
    if (uint8_t* area = MemoryAt(offset, bytes)) {
      std::memcpy(area, in, bytes);
      Record(AccessKind::Write, offset, width, bytes);
      return;
    }
    // Elements are written in ascending order, each checked separately, so a refused one does not
    // undo those already written.
    for (uint32_t at = 0; at < bytes; at += width) {
      uint64_t v = 0;
      std::memcpy(&v, in + at, width);
      Write(offset + at, width, v);
    }
    return;
  }
  Misuse(offset, width, bytes, "block write with a wrong size");
}

}  // namespace qv::sim
