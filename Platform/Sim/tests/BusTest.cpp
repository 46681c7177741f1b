#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "QvSimBus.h"

namespace qv::sim {
namespace {

// A device with one register window: a dword register, a register accepting bytes and dwords,
// and a memory area.
class WindowDevice : public PciDevice {
 public:
  explicit WindowDevice(Clock& clock) : PciDevice("Window", PciIdentity{0x1234, 0x5678}, clock) {
    RegisterWindow& w = AddBar(0, 0x100, false);
    w.Register(0x00, kDword, [](uint32_t, unsigned) -> uint64_t { return 0xCAFEF00D; }, nullptr);
    w.Register(0x04, kByte | kDword, [this](uint32_t o, unsigned) -> uint64_t { return value >> (8 * (o - 4)); },
               [this](uint32_t, unsigned, uint64_t v) { value = static_cast<uint32_t>(v); });
    w.Memory(0x80, 0x40);
    AddBar(2, 8, true);
  }
  uint32_t value = 0x44332211;
};

TEST(BusTest, RegisterWindowDecodesDeclaredAccessesAndLogsMisuse) {
  Clock clock;
  WindowDevice d(clock);
  RegisterWindow& w = *d.Window(0);
  struct Case {
    uint32_t offset;
    unsigned width;
    uint64_t expected;
    bool misuse;
  } cases[] = {
      {0x00, 4, 0xCAFEF00D, false},  // dword register
      {0x00, 2, 0xFFFF, true},       // word access to a dword-only register
      {0x05, 1, 0x22, false},        // a byte inside a byte-or-dword register
      {0x06, 2, 0xFFFF, true},       // a word it does not accept
      {0x10, 4, 0xFFFFFFFF, true},   // nothing decodes 0x10
      {0x84, 4, 0, false},           // memory area
      {0xFE, 4, 0xFFFFFFFF, true},   // runs past the window
  };
  for (const auto& c : cases) {
    d.log().Clear();
    EXPECT_EQ(w.Read(c.offset, c.width), c.expected) << c.offset;
    EXPECT_EQ(d.log().Records(AccessKind::Misuse).size(), c.misuse ? 1u : 0u) << c.offset;
  }
  w.Write(0x84, 4, 0x12345678);
  EXPECT_EQ(w.Read(0x86, 2), 0x1234u);
  w.Write(0x00, 4, 1);  // read-only register: the write is decoded and ignored
  EXPECT_EQ(w.Read(0x00, 4), 0xCAFEF00Du);
}

TEST(BusTest, BarsAreSizedAndDecodeOnlyWhenEnabled) {
  Clock clock;
  Bus bus(clock);
  auto d = std::make_shared<WindowDevice>(clock);
  ASSERT_TRUE(bus.Plug(3, d, std::nullopt, nullptr));
  const uint64_t bar0 = d->BarAddress(0);
  EXPECT_EQ(bar0, Bus::kMemoryBase + 3 * Bus::kMemoryPerSlot);
  EXPECT_EQ(d->ConfigRead(kPciBar0 + 8, 4) & 1u, 1u);  // BAR 2 is I/O
  // The sizing protocol: all ones written, the size mask read back, the address restored.
  d->ConfigWrite(kPciBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(d->ConfigRead(kPciBar0, 4), 0xFFFFFF00u);
  d->ConfigWrite(kPciBar0, 4, static_cast<uint32_t>(bar0));
  auto decoded = bus.DecodeMemory(bar0 + 4);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->offset, 4u);
  EXPECT_EQ(bus.PortRead(static_cast<uint32_t>(d->BarAddress(2)) + 8, 4), 0xFFFFFFFFu);  // past the 8-byte BAR
  d->ConfigWrite(kPciCommand, 2, 0);
  EXPECT_FALSE(d->Decodes(0));
  EXPECT_FALSE(d->Decodes(2));
  EXPECT_EQ(d->ConfigRead(kPciInterruptLine, 1), 19u);  // its own line: 16 + slot
}

// The older generation's layout: a bridge's 64 ports, the same registers in 64 bytes of memory,
// and the board's 256 ports.
class OlderLayoutDevice : public PciDevice {
 public:
  explicit OlderLayoutDevice(Clock& clock) : PciDevice("Older", PciIdentity{0x1234, 0x10B}, clock) {
    AddBar(0, 64, true).Register(0, kDword, [](uint32_t, unsigned) -> uint64_t { return 0xB1D6E; }, nullptr);
    AddBar(1, 64, false);
    AddBar(3, 256, true).Register(0x20, kDword, [this](uint32_t, unsigned) -> uint64_t { return ++fifo; }, nullptr,
                                  ReadKind::Data);
  }
  uint32_t fifo = 0;
};

TEST(BusTest, SlotPortWindowHoldsTwoRangesAndABoardMayHaveNoInterrupt) {
  Clock clock(Clock::Mode::Manual);
  Bus bus(clock);
  std::vector<unsigned> delivered;
  bus.interrupts().SetListener([&](unsigned line) { delivered.push_back(line); });
  auto d = std::make_shared<OlderLayoutDevice>(clock);
  ASSERT_TRUE(bus.Plug(15, d, kNoInterruptLine, nullptr));
  const uint32_t bridge = static_cast<uint32_t>(d->BarAddress(0)), board = static_cast<uint32_t>(d->BarAddress(3));
  EXPECT_EQ(bridge, Bus::kPortBase + 15 * Bus::kPortsPerSlot);
  EXPECT_EQ(board, bridge + 0x100);
  EXPECT_EQ(bus.PortRead(bridge, 4), 0xB1D6Eu);
  ReadKind kind = ReadKind::Status;
  EXPECT_EQ(bus.PortRead(board + 0x20, 4, &kind), 1u);
  EXPECT_EQ(kind, ReadKind::Data);
  uint32_t words[3];
  d->Window(3)->ReadRepeated(0x20, 4, words, 3, &kind);
  EXPECT_EQ(words[2], 4u);
  EXPECT_EQ(d->log().Records().back().note, "repeated");
  // No interrupt: pin 0, line 0xFF, and an assertion reaches no line.
  EXPECT_FALSE(d->hasInterrupt());
  EXPECT_EQ(d->ConfigRead(kPciInterruptLine, 2), 0x00FFu);
  d->SetInterrupt(true);
  EXPECT_TRUE(delivered.empty());
  for (unsigned line = 0; line < InterruptController::kLines; ++line) EXPECT_FALSE(bus.interrupts().IsAsserted(line));
}

TEST(BusTest, SharedLineIsAssertedWhileAnyDeviceAssertsIt) {
  Clock clock;
  Bus bus(clock);
  auto a = std::make_shared<WindowDevice>(clock);
  auto b = std::make_shared<WindowDevice>(clock);
  ASSERT_TRUE(bus.Plug(0, a, 20u, nullptr));
  ASSERT_TRUE(bus.Plug(1, b, 20u, nullptr));
  std::vector<unsigned> delivered;
  bus.interrupts().SetListener([&](unsigned line) { delivered.push_back(line); });
  a->SetInterrupt(true);
  b->SetInterrupt(true);  // already asserted: no new delivery
  a->SetInterrupt(false);
  EXPECT_TRUE(bus.interrupts().IsAsserted(20));
  bus.interrupts().Mask(20, true);
  bus.interrupts().Mask(20, false);  // unmasked while asserted: delivered again
  b->SetInterrupt(false);
  EXPECT_FALSE(bus.interrupts().IsAsserted(20));
  EXPECT_EQ(delivered, (std::vector<unsigned>{20, 20}));
}

// A target that counts the vectored calls it gets.
class CountingTarget : public MemoryTarget {
 public:
  explicit CountingTarget(size_t size) : bytes(size) {}
  bool ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) override {
    return host.ReadExtents(extents, data);
  }
  bool WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) override {
    ++calls;
    extentsSeen += extents.size();
    return host.WriteExtents(extents, data);
  }
  std::string Describe() const override { return "counting"; }
  std::vector<uint8_t> bytes;
  HostMemoryTarget host{bytes.data(), bytes.size()};
  int calls = 0;
  size_t extentsSeen = 0;
};

TEST(BusTest, AddressMapTranslatesPagesInOneCallAndAbortsOnUnknownAddresses) {
  BusAddressMap map;
  auto target = std::make_shared<CountingTarget>(16 * 4096);
  const auto base = map.Map(target, 16 * 4096 - 100, 100);  // a buffer starting inside its first page
  ASSERT_TRUE(base);
  EXPECT_EQ(*base % 4096, 100u);
  // A scatter/gather list of page fragments, as a driver would build it.
  std::vector<BusSegment> pages;
  uint64_t at = *base, left = 16 * 4096 - 100;
  while (left) {
    const uint64_t len = std::min<uint64_t>(left, 4096 - at % 4096);
    pages.push_back({at, len});
    at += len;
    left -= len;
  }
  std::vector<uint8_t> data(16 * 4096 - 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(map.Write(pages, data.data()));
  EXPECT_EQ(target->calls, 1);
  EXPECT_EQ(target->extentsSeen, 1u);
  EXPECT_EQ(std::memcmp(target->bytes.data(), data.data(), data.size()), 0);

  uint64_t failed = 0;
  const BusSegment stray[] = {{*base, 16}, {0x0F000000, 16}};
  EXPECT_FALSE(map.Write(stray, data.data(), &failed));
  EXPECT_EQ(failed, 0x0F000000u);
  EXPECT_EQ(target->calls, 1);  // nothing was written
  map.Unmap(*base + 5000);
  EXPECT_FALSE(map.Read(*base, data.data(), 4));
  EXPECT_EQ(map.MappingCount(), 0u);
}

// Two counting targets of 16 pages on one map, and 16 pages of bytes that differ page to page.
struct TwoTargets {
  TwoTargets() {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  }
  BusAddressMap map;
  std::shared_ptr<CountingTarget> a = std::make_shared<CountingTarget>(16 * 4096), b = std::make_shared<CountingTarget>(16 * 4096);
  uint64_t atA = *map.Map(a, 16 * 4096), atB = *map.Map(b, 16 * 4096);
  std::vector<uint8_t> data = std::vector<uint8_t>(16 * 4096);
};

// Lists longer than the map keeps in place: pages of one buffer out of order (one call with an
// extent per page), and pages of two buffers taking turns (one call per turn), both ways.
TEST(BusTest, AddressMapMovesLongScatteredListsInOrder) {
  TwoTargets both;
  auto& [map, a, b, atA, atB, data] = both;

  std::vector<BusSegment> backwards;
  for (uint64_t page = 16; page-- > 0;) backwards.push_back({atA + page * 4096, 4096});
  ASSERT_TRUE(map.Write(backwards, data.data()));
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(a->extentsSeen, 16u);
  for (uint64_t page = 0; page < 16; ++page) {
    EXPECT_EQ(std::memcmp(a->bytes.data() + page * 4096, data.data() + (15 - page) * 4096, 4096), 0) << page;
  }

  std::vector<BusSegment> turns;
  for (uint64_t page = 0; page < 8; ++page) {
    turns.push_back({atA + page * 4096, 4096});
    turns.push_back({atB + page * 4096, 4096});
  }
  ASSERT_TRUE(map.Write(turns, data.data()));
  EXPECT_EQ(a->calls, 1 + 8);
  EXPECT_EQ(b->calls, 8);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(map.Read(turns, back.data()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::memcmp(b->bytes.data() + 7 * 4096, data.data() + 15 * 4096, 4096), 0);

  // A run whose memory is gone reports the bus address it starts at; the runs before it moved.
  b->bytes.assign(b->bytes.size(), 0);
  std::vector<BusSegment> tooFar = turns;
  tooFar.push_back({atB + 15 * 4096, 4096});
  b->host = HostMemoryTarget{b->bytes.data(), 4096};  // only its first page is left
  uint64_t failed = 0;
  EXPECT_FALSE(map.Write(tooFar, data.data(), &failed));
  EXPECT_EQ(failed, atB + 4096);
}

// A gathered write: the bytes come from spans of source memory in turn, across pages and targets,
// as the bridge hands on runs of a board's tables; sources short of the segments write nothing.
TEST(BusTest, AddressMapWritesGatheredSourcesInOrder) {
  TwoTargets both;
  auto& [map, a, b, atA, atB, data] = both;
  // The data's first 1000 bytes kept after its next 9000 in the source memory: spans that end
  // inside pages and cross the change of target, not in the order they lie in.
  std::vector<uint8_t> store(data.size());
  std::memcpy(store.data(), data.data() + 1000, 9000);
  std::memcpy(store.data() + 9000, data.data(), 1000);
  std::memcpy(store.data() + 10000, data.data() + 10000, data.size() - 10000);
  const std::vector<SourceSpan> sources = {{store.data() + 9000, 1000}, {store.data(), 9000}, {store.data(), 0},
                                           {store.data() + 10000, data.size() - 10000}};
  const std::vector<BusSegment> pages = {{atA, 4 * 4096}, {atB + 4096, 2 * 4096}};
  ASSERT_TRUE(map.Write(pages, sources));
  EXPECT_EQ(std::memcmp(a->bytes.data(), data.data(), 4 * 4096), 0);
  EXPECT_EQ(std::memcmp(b->bytes.data() + 4096, data.data() + 4 * 4096, 2 * 4096), 0);

  a->bytes.assign(a->bytes.size(), 0);
  const int calls = a->calls;
  uint64_t failed = 0;
  const std::vector<SourceSpan> tooFew = {{data.data(), 4 * 4096 - 1}};
  EXPECT_FALSE(map.Write(std::span(pages).first(1), tooFew, &failed));
  EXPECT_EQ(failed, atA);
  EXPECT_EQ(a->calls, calls);
}

TEST(BusTest, IntervalTimerBusyWaitPassesAboutAHundredMicrosecondsPerCount) {
  Clock clock(Clock::Mode::Manual);
  Bus bus(clock);
  // The classic delay: channel 2 in square-wave mode with divisor 119, then count output edges.
  bus.PortWrite(0x43, 1, 0xB6);
  bus.PortWrite(0x42, 1, 119);
  bus.PortWrite(0x42, 1, 0);
  bus.PortWrite(0x61, 1, (bus.PortRead(0x61, 1) & ~2u) | 1u);
  const Time start = clock.Now();
  for (int count = 0; count < 100; ++count) {
    while (!(bus.PortRead(0x61, 1) & 0x20)) {
    }
    while (bus.PortRead(0x61, 1) & 0x20) {
    }
  }
  // 119 / 1.193182 MHz = 99.7 us per wave; each read takes a quarter of it.
  EXPECT_NEAR(static_cast<double>(clock.Now() - start), 100 * 997.3, 250.0);
}

}  // namespace
}  // namespace qv::sim
