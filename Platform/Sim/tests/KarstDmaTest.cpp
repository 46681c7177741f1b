// The bridge's DMA channels on a Karst board at register level, written from docs/sim/Karst.md: chains
// from host or board memory, out of the read-out FIFO into host memory or a client process.
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

// A buffer at the same address in this process and a forked child, reached from the bus in the
// child's memory (as the kernel host reaches a client's locked pages).
class ChildMemoryTarget final : public MemoryTarget {
 public:
  ChildMemoryTarget(pid_t child, uint8_t* base) : child_(child), base_(base) {}
  bool ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) override { return Move(extents, data, false); }
  bool WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) override {
    return Move(extents, const_cast<uint8_t*>(data), true);
  }
  std::string Describe() const override { return "child " + std::to_string(child_); }

 private:
  bool Move(std::span<const TargetExtent> extents, uint8_t* data, bool write) {
    for (const auto& e : extents) {
      iovec local{data, e.length}, remote{base_ + e.offset, e.length};
      const ssize_t n = write ? ::process_vm_writev(child_, &local, 1, &remote, 1, 0) : ::process_vm_readv(child_, &local, 1, &remote, 1, 0);
      if (n != static_cast<ssize_t>(e.length)) return false;
      data += e.length;
    }
    return true;
  }
  pid_t child_;
  uint8_t* base_;
};

// Host memory that counts the source spans of each gathered write it gets.
class GatherTarget final : public MemoryTarget {
 public:
  explicit GatherTarget(size_t size) : bytes(size) {}
  bool ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) override { return host.ReadExtents(extents, data); }
  bool WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) override { return host.WriteExtents(extents, data); }
  bool GatherExtents(std::span<const TargetExtent> extents, std::span<const SourceSpan> sources) override {
    spans += sources.size();
    return host.GatherExtents(extents, sources);
  }
  std::string Describe() const override { return "gather"; }
  std::vector<uint8_t> bytes;
  HostMemoryTarget host{bytes.data(), bytes.size()};
  size_t spans = 0;
};

// One segment of 8192 samples whose trigger falls at ring sample 4096 (dual mode, 200 MS/s).
class KarstDma : public KarstTest {
 protected:
  void SetUp() override {
    Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=5\n");
    PowerUp();
    SetWindow(8192, 2048, 1, true);
    SetReg(kRegVersion, 6144);  // 12288 samples after the arm: the ring wrapped once, trigger at 4096
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(kMillisecond);
    ASSERT_EQ(ReadNios(0, kCmdTriggerAddress), (4096u / 4) | (1u << 25));
  }
  uint32_t Map(void* data, size_t bytes) {
    const auto address = machine_->bus().addressMap().Map(std::make_shared<HostMemoryTarget>(data, bytes), bytes);
    EXPECT_TRUE(address);
    return static_cast<uint32_t>(address.value_or(0));
  }
  // A chain of n descriptors of bytes each in host memory, from the FIFO into consecutive bytes
  // from data.
  void HostChain(std::vector<plx::Descriptor>& chain, uint32_t data, uint32_t bytes) {
    const uint32_t table = Map(chain.data(), chain.size() * 16);
    for (uint32_t i = 0; i < chain.size(); ++i) {
      const uint32_t next = i + 1 < chain.size() ? (table + 16 * (i + 1)) | 9 : 11;
      chain[i] = {data + bytes * i, kLocalFifo, bytes, next};
    }
    chainAddress_ = table;
  }
  uint32_t chainAddress_ = 0;
};

TEST_F(KarstDma, ThreeDescriptorsMoveTheReadoutIntoAClientProcessAndInterruptOnlyWhenEnabled) {
  std::vector<uint16_t> destination(3 * 1024, 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The client: waits, then checks what arrived in its copy of the buffer.
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    for (int64_t t = 0; t < 3072; ++t) {
      if (destination[t] != Sample(5, 12, 1, 1, t - 512)) ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(destination.data());
  const auto data = machine_->bus().addressMap().Map(std::make_shared<ChildMemoryTarget>(child, bytes), 6144);
  ASSERT_TRUE(data);
  std::vector<plx::Descriptor> chain(3);
  HostChain(chain, static_cast<uint32_t>(*data), 2048);
  SetupReadout(1, 4096 / 4 - 128, 2);
  // Polled mode (no done interrupt): done, no line.
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntDma0Enable);
  SetPlx(plx::kDmaMode0, 0x20BC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, 0u);
  EXPECT_FALSE(Board()->interruptAsserted());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The same into host memory in interrupt mode: INTCSR bit 21, the line only with bit 18.
  std::vector<uint16_t> host(3 * 1024, 0);
  HostChain(chain, Map(host.data(), 6144), 2048);
  SetupReadout(1, 4096 / 4 - 128, 2);
  SetPlx(plx::kIntcsr, plx::kIntPciEnable);
  SetPlx(plx::kDmaMode0, 0x20FC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, plx::kIntDma0Active);
  EXPECT_FALSE(Board()->interruptAsserted());
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntDma0Enable);
  EXPECT_TRUE(Board()->interruptAsserted());
  SetPlx(plx::kDmaCsr, Plx(plx::kDmaCsr) | plx::kCsrClearInterrupt);
  EXPECT_FALSE(Board()->interruptAsserted());
  for (int64_t t = 0; t < 3072; ++t) ASSERT_EQ(host[t], Sample(5, 12, 1, 1, t - 512)) << t;
}

TEST_F(KarstDma, ChainsInBoardMemoryAndMasterAborts) {
  std::vector<uint16_t> destination(3 * 1024, 0);
  const uint32_t data = Map(destination.data(), 6144);
  std::vector<plx::Descriptor> chain(3);
  for (uint32_t i = 0; i < 3; ++i) chain[i] = {data + 2048 * i, kLocalFifo, 2048, i < 2 ? (kLocalBase + kRegDescriptors + 16 * (i + 1)) | 8 : 10};
  Window(kBarBoard).WriteBlock(kRegDescriptors, chain.data(), 48, 4);
  SetupReadout(1, 4096 / 4 - 256, 2);
  SetPlx(plx::kDmaMode0, 0x20BC3);
  SetPlx(plx::kDmaDescriptor0, kLocalBase + kRegDescriptors + 8);
  SetPlx(plx::kDmaCsr, 3);
  for (int64_t t = 0; t < 3072; ++t) ASSERT_EQ(destination[t], Sample(5, 12, 1, 1, t - 1024)) << t;
  // A descriptor to an address nobody maps: a master abort, done, the error kept.
  std::vector<plx::Descriptor> bad(1);
  HostChain(bad, 0x0FF00000, 64);
  SetPlx(plx::kDmaMode0, 0x20FC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  EXPECT_EQ(Control("dma state"), "ok idle master-abort interrupt");
  EXPECT_EQ(Control("dma state 1"), "ok idle");
}

// The bridge gathers a chain's page writes into one bus write; an address nobody maps in the
// middle still ends the chain there: what came before it lands, nothing after, and the descriptor
// pointer stays on the descriptor that aborted.
TEST_F(KarstDma, AMasterAbortMidChainLandsWhatCameBeforeIt) {
  std::vector<uint16_t> host(3 * 1024, 0);
  std::vector<plx::Descriptor> chain(3);
  HostChain(chain, Map(host.data(), 6144), 2048);
  chain[1].pciAddress = 0x0FF00000;
  SetupReadout(1, 4096 / 4 - 128, 2);
  SetPlx(plx::kDmaMode0, 0x20FC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  EXPECT_EQ(Control("dma state"), "ok idle master-abort interrupt");
  EXPECT_EQ(Plx(plx::kDmaDescriptor0), (chainAddress_ + 16) | 9);
  for (int64_t t = 0; t < 1024; ++t) ASSERT_EQ(host[t], Sample(5, 12, 1, 1, t - 512)) << t;
  for (int64_t t = 1024; t < 3072; ++t) ASSERT_EQ(host[t], 0) << t;
}

// The local bus is 32 bits wide: a descriptor whose count ends inside a word reads that word whole
// and moves its low half, the next sample; the next descriptor starts at the next word.
TEST_F(KarstDma, ADescriptorEndingInsideAWordMovesTheWordsLowHalf) {
  std::vector<uint16_t> host(16, 0xFFFF);
  const uint32_t data = Map(host.data(), 32);
  std::vector<plx::Descriptor> chain(3);
  HostChain(chain, data, 0);
  const uint32_t lengths[] = {6, 2, 4};
  for (uint32_t i = 0, at = 0; i < 3; at += lengths[i++]) {
    chain[i].pciAddress = data + at;
    chain[i].bytes = lengths[i];
  }
  SetupReadout(1, 4096 / 4 - 128, 2);
  SetPlx(plx::kDmaMode0, 0x20BC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  // Samples 0, 1 and 2 (3 went with its word), 4 (5 too), then 6 and 7.
  const int64_t moved[] = {0, 1, 2, 4, 6, 7};
  for (size_t i = 0; i < std::size(moved); ++i) EXPECT_EQ(host[i], Sample(5, 12, 1, 1, moved[i] - 512)) << i;
  for (size_t i = std::size(moved); i < host.size(); ++i) EXPECT_EQ(host[i], 0xFFFF) << i;
}

// A descriptor that the chain itself has just written into host memory is read as written: the
// gathered writes go out before the bridge reads PCI memory they cover.
TEST_F(KarstDma, AChainReadsTheDescriptorItHasJustWritten) {
  std::vector<uint16_t> stale(1024, 0), fresh(1024, 0);
  std::vector<plx::Descriptor> chain(2);
  HostChain(chain, 0, 0);
  chain[0] = {chainAddress_ + 16, kLocalBase + kRegDescriptors, 16, (chainAddress_ + 16) | 9};
  chain[1] = {Map(stale.data(), 2048), kLocalFifo, 2048, 11};
  const plx::Descriptor replacement{Map(fresh.data(), 2048), kLocalFifo, 2048, 11};
  Window(kBarBoard).WriteBlock(kRegDescriptors, &replacement, 16, 4);
  SetupReadout(1, 4096 / 4 - 128, 2);
  SetPlx(plx::kDmaMode0, 0x20BC3);
  SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  for (int64_t t = 0; t < 1024; ++t) ASSERT_EQ(fresh[t], Sample(5, 12, 1, 1, t - 512)) << t;
  EXPECT_EQ(stale, std::vector<uint16_t>(1024, 0));
}

TEST_F(KarstDma, TransfersTakeTheirTimeAbortsEndThemAndAStuckEngineNeverEnds) {
  ASSERT_EQ(Control("dma rate 1024000"), "ok");  // 4 KB take 4 ms
  SetupReadout(1, 0, 2);
  std::vector<uint8_t> destination(4096);
  SetPlx(plx::kDmaMode0, 0x20FC3 & ~plx::kModeChaining);
  SetPlx(plx::kDmaPciAddress0, Map(destination.data(), 4096));
  SetPlx(plx::kDmaLocalAddress0, kLocalFifo);
  SetPlx(plx::kDmaSize0, 4096);
  SetPlx(plx::kDmaDescriptor0, plx::kNextLocalToPci);
  SetPlx(plx::kDmaCsr, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, 0u);
  Advance(4 * kMillisecond);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, plx::kIntDma0Active);
  SetPlx(plx::kDmaCsr, plx::kCsrClearInterrupt);
  // Aborted as the driver does it: done at once, no interrupt unless asked for.
  for (bool interrupt : {false, true}) {
    ASSERT_EQ(Control(std::string("dma abort-interrupt ") + (interrupt ? "on" : "off")), "ok");
    SetPlx(plx::kDmaCsr, 3);
    EXPECT_EQ(Control("dma state"), "ok busy");
    SetPlx(plx::kDmaCsr, (Plx(plx::kDmaCsr) & 0xFFF8) | plx::kCsrAbort);
    EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
    EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntDma0Active, interrupt ? plx::kIntDma0Active : 0u);
    SetPlx(plx::kDmaCsr, plx::kCsrClearInterrupt);
  }
  // Stuck: never done.
  ASSERT_EQ(Control("dma stuck on"), "ok");
  SetPlx(plx::kDmaCsr, 3);
  Advance(10 * kSecond);
  EXPECT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, 0u);
}

TEST_F(KarstDma, ChannelOneHasItsOwnRegistersCsrByteAndInterrupt) {
  std::vector<uint16_t> destination(512, 0);
  SetupReadout(1, 4096 / 4, 1);  // channel 2
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntDma1Enable);
  SetPlx(plx::kDmaMode1, 0x20FC3 & ~plx::kModeChaining);
  SetPlx(plx::kDmaPciAddress1, Map(destination.data(), 1024));
  SetPlx(plx::kDmaLocalAddress1, kLocalFifo);
  SetPlx(plx::kDmaSize1, 1024);
  SetPlx(plx::kDmaDescriptor1, plx::kNextLocalToPci);
  Window(kBarBridge).Write(plx::kDmaCsr + 1, 1, 3);
  EXPECT_EQ(Plx(plx::kDmaCsr) & 0x1010, 0x1010u);  // both done
  EXPECT_EQ(Plx(plx::kIntcsr) & (plx::kIntDma0Active | plx::kIntDma1Active), plx::kIntDma1Active);
  EXPECT_TRUE(Board()->interruptAsserted());
  for (int64_t t = 0; t < 512; ++t) ASSERT_EQ(destination[t], Sample(5, 12, 2, 1, t)) << t;
  Window(kBarBridge).Write(plx::kDmaCsr + 1, 1, plx::kCsrClearInterrupt);
  EXPECT_FALSE(Board()->interruptAsserted());
  EXPECT_EQ(Control("dma state 1"), "ok idle");
}

// A read-out of a test-pattern channel goes out as runs of the board's pattern table, across the
// ring's jump and into the filler, with the bytes the FIFO port gives; both channels' words are
// made in the bridge's staging and go out as one span per flush.
TEST_F(KarstDma, PatternReadoutGoesOutAsTableRunsWithTheFifoPortsBytes) {
  constexpr uint32_t kBytes = 6 * 4096;
  for (const auto& [selection, manySpans] : {std::pair{2u, true}, std::pair{0u, false}}) {
    SCOPED_TRACE(selection);
    SetupReadout(1, 4096 / 4 - 128, selection);
    const std::vector<uint16_t> port = ReadFifo(kBytes / 2);
    SetupReadout(1, 4096 / 4 - 128, selection);
    auto target = std::make_shared<GatherTarget>(kBytes);
    const auto data = machine_->bus().addressMap().Map(target, kBytes);
    ASSERT_TRUE(data);
    std::vector<plx::Descriptor> chain(6);
    HostChain(chain, static_cast<uint32_t>(*data), 4096);
    SetPlx(plx::kDmaMode0, 0x20BC3);
    SetPlx(plx::kDmaDescriptor0, chainAddress_ | 9);
    SetPlx(plx::kDmaCsr, 3);
    ASSERT_EQ(Plx(plx::kDmaCsr) & plx::kCsrDone, plx::kCsrDone);
    EXPECT_EQ(std::memcmp(target->bytes.data(), port.data(), kBytes), 0);
    EXPECT_EQ(target->spans > 1, manySpans) << target->spans;
    machine_->bus().addressMap().Unmap(*data);
  }
}

}  // namespace
}  // namespace qv::sim::karst::test
