// Requests, queues, caller memory, DMA and interrupts, without a host: the test process is the
// caller.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KernelFixture.h"
#include "QvIoManager.h"
#include "QvSimTestDevice.h"
#include "QvSync.h"
#include "QvWorkerPool.h"
#include "RuntimeServices.h"
#include "QvTestSupport.h"

namespace qv::kernel::test {
namespace {

namespace td = qv::sim::testdevice;

// Adds nothing to Device; it gives DmaAdapter::Get a device to be called with.
class PlainDevice : public Device {};

// The test attaches its own process, so its own pointers serve as caller addresses. It goes from
// probes and copies to event handles and then to locked buffers.
TEST_F(KernelTest, CallerMemoryIsProbedCopiedAndItsEventsReferenced) {
  KernelProcess* self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  // Makes the attached process the current one, in whose address space the probes, the copies and
  // Mdl::Allocate take their addresses.
  ProcessScope scope(self);
  char buffer[64] = "caller data";
  // A string literal lies in read-only memory, so it passes a probe for reading and fails one for
  // writing.
  const char* constant = "read only";
  // Mapped but with no access at all: an address can belong to the process and still fail the
  // probe and the copy.
  void* hole = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const auto at = [](const void* p) { return static_cast<UserAddress>(reinterpret_cast<uintptr_t>(p)); };
  EXPECT_TRUE(ProbeForRead(at(buffer), sizeof buffer, 1));
  EXPECT_TRUE(ProbeForWrite(at(buffer), sizeof buffer, 1));
  EXPECT_TRUE(ProbeForRead(at(constant), 9, 1));
  EXPECT_FALSE(ProbeForWrite(at(constant), 9, 1));
  EXPECT_FALSE(ProbeForRead(at(hole), 4, 1));
  EXPECT_FALSE(ProbeForRead(at(buffer) + 1, 4, 4));  // misaligned
  EXPECT_TRUE(ProbeForRead(0, 0, 4));                // empty
  char copy[12] = {};
  // Twelve bytes are the 11 characters and the terminator.
  ASSERT_TRUE(CopyFromUser(copy, at(buffer), 12));
  EXPECT_STREQ(copy, "caller data");
  // Seven bytes include the terminator, which lands on the space after "caller"; the old "data"
  // stays behind it unseen by the comparison.
  ASSERT_TRUE(CopyToUser(at(buffer), "driver", 7));
  EXPECT_STREQ(buffer, "driver");
  EXPECT_FALSE(CopyToUser(at(hole), "x", 1));
  // A probe sees the mappings as they are now: mapped, protected and unmapped since the last one.
  void* later = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_TRUE(ProbeForWrite(at(later), 8192, 4));
  ::mprotect(later, 4096, PROT_READ);
  // Only the first of the two pages lost its write access, yet the probe of both fails: every page
  // of the range counts. Once the second page is unmapped, the read probe fails in the same way.
  EXPECT_FALSE(ProbeForWrite(at(later), 8192, 4));
  EXPECT_TRUE(ProbeForRead(at(later), 8192, 4));
  ::munmap(static_cast<char*>(later) + 4096, 4096);
  EXPECT_FALSE(ProbeForRead(at(later), 8192, 4));
  ::munmap(later, 4096);

  // Handles: an event is taken over (and outlives the caller's handle); anything else is refused.
  HANDLE event = os::CreateEvent(false, false);
  UserEvent* referenced = nullptr;
  ASSERT_EQ(ReferenceEventByHandle(static_cast<uint64_t>(event), &referenced), STATUS_SUCCESS);
  // A second handle to the same event, through which the test can see Set arrive after the
  // caller's own handle is closed.
  const HANDLE waiter = os::DuplicateHandle(event);
  os::CloseHandle(event);
  referenced->Set();
  EXPECT_EQ(os::WaitForSingleObject(waiter, 0), os::WAIT_OBJECT_0);
  referenced->Dereference();
  HANDLE semaphore = os::CreateSemaphore(1, 1);
  // The semaphore is a valid handle of the wrong type, while 1u << 20 is a number at which no
  // handle is open; the two failures have different codes.
  EXPECT_EQ(ReferenceEventByHandle(static_cast<uint64_t>(semaphore), &referenced), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ReferenceEventByHandle(1u << 20, &referenced), STATUS_INVALID_HANDLE);

  // Locking a buffer: access and the lock limit.
  std::vector<uint8_t> big(2u << 20);
  RuntimeLimits limits = runtime.limits();
  // The limit is 1,048,576 bytes and the buffer holds 2,097,152, so the lock is refused although
  // the memory itself is writable.
  limits.lockLimitBytes = 1u << 20;
  runtime.SetLimits(limits);
  Mdl* mdl = Mdl::Allocate(at(big.data()), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(mdl->ProbeAndLockPages(LockOperation::IoWriteAccess), STATUS_INSUFFICIENT_RESOURCES);
  Mdl::Free(mdl);
  mdl = Mdl::Allocate(at(constant), 9);
  EXPECT_EQ(mdl->ProbeAndLockPages(LockOperation::IoWriteAccess), STATUS_ACCESS_VIOLATION);
  // A failed lock leaves the MDL usable: the same one is then locked for reading, which the
  // literal allows.
  EXPECT_EQ(mdl->ProbeAndLockPages(LockOperation::IoReadAccess), STATUS_SUCCESS);
  // Ten zeroed bytes for nine read, so the last one stays as the terminator.
  char through[10] = {};
  ASSERT_TRUE(mdl->SystemAddress()->Read(0, through, 9));
  EXPECT_STREQ(through, "read only");
  Mdl::Free(mdl);
  // Neither the refused locks nor the freed one may leave a bus mapping behind.
  EXPECT_EQ(runtime.bus().addressMap().MappingCount(), 0u);
  os::CloseHandle(semaphore);
  os::CloseHandle(waiter);
  ::munmap(hole, 4096);
  self->Dereference();
}

// A gathered write into caller memory: more extents and more source pieces than one system call
// takes, each piece copied from where it lies; sources short of the extents write nothing.
TEST_F(KernelTest, GatheredWriteCrossesTheIovecLimitOnBothSides) {
  KernelProcess* self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  // 3,000 extents of 8 bytes take 24,000 bytes, which makes 2,000 pieces of 12; both counts are
  // above the 1,024 entries Linux takes in one call.
  constexpr size_t kExtents = 3000, kPiece = 12, kPieces = kExtents * 8 / kPiece;
  std::vector<uint8_t> target(kExtents * 16, 0), source(kPieces * kPiece);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts it, so byte 0 is 0 and byte 256
  // is 1, and data misplaced by 256 bytes shows.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<UserExtent> extents;  // every other 8 bytes: no two join
  for (size_t k = 0; k < kExtents; ++k) extents.push_back({reinterpret_cast<uintptr_t>(target.data()) + 16 * k, 8});
  std::vector<HostExtent> pieces;  // back to front: no two join
  std::vector<uint8_t> expected;
  // The test comes before the decrement, so j runs from 1,999 down to 0. expected gathers the
  // bytes in the order the pieces are handed over.
  for (size_t j = kPieces; j-- > 0;) {
    pieces.push_back({source.data() + kPiece * j, kPiece});
    expected.insert(expected.end(), source.begin() + kPiece * j, source.begin() + kPiece * (j + 1));
  }
  ASSERT_TRUE(self->WriteGather(extents, pieces));
  for (size_t k = 0; k < kExtents; ++k) {
    ASSERT_EQ(std::memcmp(target.data() + 16 * k, expected.data() + 8 * k, 8), 0) << k;
    // The first byte of the gap behind each extent must still be zero, which catches a write
    // running past its extent.
    ASSERT_EQ(target[16 * k + 8], 0) << k;
  }
  const std::vector<uint8_t> before = target;
  // 23,999 bytes, one short of the extents. They are zeros, so even a partial write would change
  // the pattern now in target.
  const std::vector<uint8_t> zeros(source.size() - 1, 0);
  const HostExtent tooFew{zeros.data(), zeros.size()};
  EXPECT_FALSE(self->WriteGather(extents, {&tooFew, 1}));
  EXPECT_EQ(target, before);
  self->Dereference();
}

struct Parts {
  std::vector<std::vector<ScatterGatherElement>> lists;
  std::vector<KIRQL> levels;
  // Starts at 1, so that a 0 at the end proves the last callback ran.
  uint32_t remainingAtEnd = 1;
};

// Ten megabytes from 100 bytes into a page touch 2,561 pages. At no more than 512 fragments a list
// that takes at least 6 parts, and with 100 map registers at least 26.
TEST_F(KernelTest, ScatterGatherTransferMapsPageFragmentsInBoundedParts) {
  Board(0);
  PlainDevice device;
  DeviceDescription description;
  description.master = description.scatterGather = description.dma32BitAddresses = true;
  description.maximumLength = 0x10000000;
  for (const uint32_t limit : {4096u, 100u}) {
    RuntimeLimits limits = runtime.limits();
    limits.mapRegisterLimit = limit;
    runtime.SetLimits(limits);
    uint32_t granted = 0;
    DmaAdapter* adapter = DmaAdapter::Get(device, description, &granted);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(granted, limit);
    // Ten megabytes that start 100 bytes into a page.
    std::vector<uint8_t> memory((10u << 20) + 8192);
    // Rounds up to a page border and adds 100. That skips at most 4,195 bytes, which the 8,192
    // spare ones cover.
    uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(memory.data()) + 4095) & ~uintptr_t{4095}) + 100;
    Mdl* mdl = Mdl::AllocateForSystemBuffer(start, 10u << 20);
    mdl->BuildForNonPagedPool();
    Parts parts;
    DmaTransfer transfer;
    // Captures nothing and reaches the results through the context pointer. An empty list means
    // that no bytes are left to map.
    auto ready = [](DmaTransfer& t, void* context) {
      auto* p = static_cast<Parts*>(context);
      p->levels.push_back(CurrentIrql());
      if (t.CurrentList().empty()) {
        p->remainingAtEnd = t.BytesRemaining();
        return;
      }
      p->lists.push_back(t.CurrentList());
    };
    // Initiate brings the first part, and the loop asks for another while bytes remain beyond the
    // current one. The results are read without waiting, so each callback must have run when its
    // call returns.
    ASSERT_EQ(transfer.Initiate(*adapter, *mdl, DmaDirection::FromDevice, ready, &parts), STATUS_SUCCESS);
    while (transfer.BytesRemaining() > transfer.BytesInCurrentPart()) transfer.Continue();
    transfer.Continue();  // past the last part: called back once more with nothing left
    transfer.Terminate();
    uint64_t total = 0;
    // Each fragment must begin where the last one ended, across list borders too, so a gap, an
    // overlap or a wrong order fails.
    PhysicalAddress expected = mdl->BusAddress(0);
    for (const auto& list : parts.lists) {
      EXPECT_LE(list.size(), std::min(512u, limit));
      for (const auto& e : list) {
        EXPECT_EQ(e.address, expected);
        // The first fragment just fits: 100 + 3,996 = 4,096.
        EXPECT_LE(e.address % 4096 + e.length, 4096u);  // never across a page
        expected += e.length;
        total += e.length;
      }
    }
    EXPECT_EQ(total, 10u << 20);
    EXPECT_EQ(parts.lists.front().front().length, 4096u - 100);
    EXPECT_EQ(parts.remainingAtEnd, 0u);
    for (KIRQL level : parts.levels) EXPECT_EQ(level, DISPATCH_LEVEL);
    Mdl::Free(mdl);
    PhysicalAddress bus = 0;
    void* common = adapter->AllocateCommonBuffer(8208, &bus, false);
    ASSERT_NE(common, nullptr);
    // The description asked for 32-bit addresses, so the common buffer must start below 4 GB.
    EXPECT_LT(bus, 0x100000000ull);
    adapter->FreeCommonBuffer(8208, bus, common, false);
    adapter->Put();
  }
}

// A caller's buffer in 2 MB pages is physically contiguous page by page: one fragment per 2 MB
// page, still on no more pages per part than the map registers; the same buffer in 4 KB pages
// goes page by page.
TEST_F(KernelTest, CallerBufferInHugePagesMapsOneFragmentPerHugePage) {
  Board(0);
  KernelProcess* self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  PlainDevice device;
  DeviceDescription description;
  description.master = description.scatterGather = description.dma32BitAddresses = true;
  description.maximumLength = 0x10000000;
  constexpr size_t kHuge = 2u << 20;
  constexpr uint32_t kOffset = 100, kLength = (4u << 20) + 8192;  // 2 MB - 100, 2 MB, 8,292 bytes
  void* area = ::mmap(nullptr, 4 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  // Rounds up to a 2 MB border. The area is one huge page larger than needed, so three whole ones
  // fit behind any start.
  auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(area) + kHuge - 1) & ~uintptr_t{kHuge - 1});
  for (const bool huge : {true, false}) {
    SCOPED_TRACE(huge ? "2 MB pages" : "4 KB pages");
    ::munmap(base, 3 * kHuge);
    // A fresh mapping drops the pages of the previous round. The advice has to come before memset,
    // because the first touch is when the kernel chooses the page size.
    ASSERT_EQ(::mmap(base, 3 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), base);
    ::madvise(base, 3 * kHuge, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memset(base, 1, 3 * kHuge);
    const auto runs = self->HugePageRuns(reinterpret_cast<uintptr_t>(base), 3 * kHuge);
    // Whether huge pages are given depends on the system. A shorter run counts as none, since the
    // lengths expected below need all three pages to be huge.
    if (huge && (runs.empty() || runs.front().length != 3 * kHuge)) {
      GTEST_SKIP() << "the system gave no huge pages";
    }
    EXPECT_EQ(runs.empty(), !huge);
    for (const uint32_t limit : {4096u, 100u}) {
      RuntimeLimits limits = runtime.limits();
      limits.mapRegisterLimit = limit;
      runtime.SetLimits(limits);
      DmaAdapter* adapter = DmaAdapter::Get(device, description, nullptr);
      ASSERT_NE(adapter, nullptr);
      // No ProcessScope is set in this test, so the process is named outright.
      Mdl* mdl = Mdl::AllocateForProcess(*self, reinterpret_cast<uintptr_t>(base) + kOffset, kLength);
      ASSERT_EQ(mdl->ProbeAndLockPages(LockOperation::IoWriteAccess), STATUS_SUCCESS);
      Parts parts;
      DmaTransfer transfer;
      auto ready = [](DmaTransfer& t, void* context) {
        if (!t.CurrentList().empty()) static_cast<Parts*>(context)->lists.push_back(t.CurrentList());
      };
      ASSERT_EQ(transfer.Initiate(*adapter, *mdl, DmaDirection::FromDevice, ready, &parts), STATUS_SUCCESS);
      while (transfer.BytesRemaining() > transfer.BytesInCurrentPart()) transfer.Continue();
      transfer.Terminate();
      std::vector<uint32_t> lengths;
      PhysicalAddress expected = mdl->BusAddress(0);
      for (const auto& list : parts.lists) {
        uint64_t pages = 0;
        for (const auto& e : list) {
          EXPECT_EQ(e.address, expected);
          // Counts the 4 KB pages a fragment touches, including partly used ones: 8,292 bytes from
          // a page border give (8,292 + 4,095) / 4,096 = 3.
          pages += (e.address + e.length + 4095) / 4096 - e.address / 4096;
          expected += e.length;
          lengths.push_back(e.length);
        }
        EXPECT_LE(pages, limit);
      }
      EXPECT_EQ(expected, mdl->BusAddress(0) + kLength);
      if (!huge) {
        // 4,202,496 / 4,096 is 1,026, and the offset of 100 bytes spills into one page more: 1,027
        // fragments.
        EXPECT_EQ(lengths.size(), kLength / 4096 + 1);
      } else if (limit == 4096) {
        // The fragments touch 512, 512 and 3 pages, 1,027 in all, which 4,096 map registers hold
        // in a single part.
        EXPECT_EQ(lengths, (std::vector<uint32_t>{kHuge - kOffset, kHuge, 8192 + kOffset}));
        EXPECT_EQ(parts.lists.size(), 1u);
      } else {
        // 3,996 + 405,504 = 409,500 bytes in one fragment: here the map registers end it, not a
        // page border.
        EXPECT_EQ(lengths.front(), 4096 - kOffset + 99 * 4096);  // a part's hundred map registers
      }
      Mdl::Free(mdl);
      adapter->Put();
    }
  }
  ::munmap(area, 4 * kHuge);
  self->Dereference();
}

TEST_F(KernelTest, LevelSensitiveLineCallsTheRoutineAgainUntilEveryCauseIsHandled) {
  auto board = Board(0);
  PhysicalDevice* pdo = PhysicalDevice::Create(board);
  // Declared before the interrupt and so destroyed after it, because the connected routine works
  // through a pointer to it.
  struct Context {
    MemoryRange regs;
    std::atomic<int> calls{0};
  } context;
  ASSERT_EQ(context.regs.Initialize(pdo->translatedResources(), pdo->rawResources(), 0), STATUS_SUCCESS);
  Interrupt interrupt;
  ASSERT_EQ(interrupt.Initialize(pdo->translatedResources()), STATUS_SUCCESS);
  EXPECT_GT(interrupt.irql(), DISPATCH_LEVEL);
  ASSERT_EQ(interrupt.Connect([](Interrupt& i, void* c) {
              auto* ctx = static_cast<Context*>(c);
              // A call at the wrong level is not claimed or counted, so the count below would fall
              // short.
              if (CurrentIrql() != i.synchronizeIrql()) return false;
              const uint32_t pending = ctx->regs.Read32(td::kRegIntStatus);
              if (!pending) return false;
              // Keeps the lowest set bit: for binary 110 the negated value ends in 010, and the
              // AND leaves 010. The other cause stays pending and holds the line asserted.
              ctx->regs.Write32(td::kRegIntStatus, pending & (~pending + 1));  // one cause per call
              ++ctx->calls;
              return true;
            },
                              &context),
            STATUS_SUCCESS);
  context.regs.Write32(td::kRegIntEnable, td::kCauseA | td::kCauseB);
  // One write raises both causes, so the second call comes from the line still being asserted, not
  // from a new raise.
  context.regs.Write32(td::kRegRaise, td::kCauseA | td::kCauseB);
  qv::test::WaitUntil([&] { return context.calls >= 2; }, std::chrono::milliseconds(1));
  // Exactly two: a further call would find no cause pending and return before counting.
  EXPECT_EQ(context.calls.load(), 2);
  EXPECT_FALSE(board->interruptAsserted());
  // Synchronize runs under the interrupt's lock, at its level.
  EXPECT_TRUE(interrupt.Synchronize([](void* i) { return CurrentIrql() == static_cast<Interrupt*>(i)->synchronizeIrql(); },
                                    &interrupt));
  interrupt.Disconnect();

  // A routine that never claims: the asserted line is a storm, logged and masked.
  ASSERT_EQ(interrupt.Connect([](Interrupt&, void*) { return false; }, nullptr), STATUS_SUCCESS);
  // The cause is still enabled from above, so raising it asserts the line, and with no routine
  // clearing it the line stays so.
  context.regs.Write32(td::kRegRaise, td::kCauseA);
  qv::test::WaitUntil([&] { return runtime.interrupts().storms() != 0; }, std::chrono::milliseconds(1));
  // Masking the line ends the calls, so the storm is counted once.
  EXPECT_EQ(runtime.interrupts().storms(), 1u);
  EXPECT_TRUE(machine.bus().interrupts().IsMasked(board->line()));
  // The masked line stays asserted, but nobody will serve it: a busy wait does not wait for it.
  EXPECT_TRUE(board->interruptAsserted());
  EXPECT_TRUE(runtime.interrupts().Settle(runtime.dpcs()));
  interrupt.Disconnect();
  // Lets go of the range's hold on the board before its device object is deleted.
  context.regs.Invalidate();
  DeleteDevice(pdo);
}

}  // namespace
}  // namespace qv::kernel::test
