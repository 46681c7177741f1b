// Cost of the layer's waits against bare kernel round trips measured in the same run:
// - round trips between two threads: futex and pipe (baselines), auto-reset events, and a
//   wait-any over three events;
// - one thread signalling and taking one of three objects: raw eventfd + ppoll (baseline) and
//   SetEvent + WaitForMultipleObjects.
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <thread>

#include "QvSync.h"

namespace {

using namespace qv::os;

// Runs `serve` on a partner thread for the benchmark's loop; `stop` then ends it.
template <class Serve, class Stop, class RoundTrip>
void WithPartner(benchmark::State& state, Serve serve, Stop stop, RoundTrip roundTrip) {
  // The partner starts before the timed loop, so creating the thread isn't measured. `stop` has to
  // come before the join, because `serve` loops until it is told to end.
  std::thread partner(serve);
  for (auto _ : state) roundTrip();
  stop();
  partner.join();
}

// The kernel compares the word with `expected` again before it sleeps, so a store that lands
// between the load and the call makes the call return at once. The loop absorbs wake-ups that come
// without a change of value.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  while (word.load() == expected) ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexSet(std::atomic<uint32_t>& word, uint32_t value) {
  // The store comes before the wake: a waiter woken first would read the old value and go back to
  // sleep.
  word.store(value);
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void BM_BaselineFutexRoundTrip(benchmark::State& state) {
  // One round: the caller stores 1, the partner leaves its wait on 0 and stores 0, and that ends
  // the caller's wait on 1. The stop value 2 is stored after a finished round, so the partner
  // can't overwrite it with a late answer.
  std::atomic<uint32_t> turn{0};  // 1: the partner's turn, 0: the caller's, 2: stop
  WithPartner(
      state,
      [&] {
        for (;;) {
          FutexWait(turn, 0);
          if (turn.load() == 2) return;
          FutexSet(turn, 0);
        }
      },
      [&] { FutexSet(turn, 2); },
      [&] {
        FutexSet(turn, 1);
        FutexWait(turn, 1);
      });
}
// Wall-clock time counts here, since the caller sleeps for part of each round and its CPU time
// would miss the partner's share.
BENCHMARK(BM_BaselineFutexRoundTrip)->UseRealTime();

void BM_BaselinePipeRoundTrip(benchmark::State& state) {
  int ping[2], pong[2];
  if (::pipe(ping) != 0 || ::pipe(pong) != 0) return state.SkipWithError("pipe");
  // A 0 byte is a ping and is echoed, so reading the answer into `byte` leaves it ready for the
  // next round. A 1 ends the partner without an answer.
  char byte = 0;
  WithPartner(
      state,
      [&] {
        char b;
        while (::read(ping[0], &b, 1) == 1 && b == 0) (void)!::write(pong[1], &b, 1);
      },
      [&] {
        const char stop = 1;
        (void)!::write(ping[1], &stop, 1);
      },
      [&] {
        (void)!::write(ping[1], &byte, 1);
        (void)!::read(pong[0], &byte, 1);
      });
  for (int fd : {ping[0], ping[1], pong[0], pong[1]}) ::close(fd);
}
BENCHMARK(BM_BaselinePipeRoundTrip)->UseRealTime();

void BM_AutoResetEventRoundTrip(benchmark::State& state) {
  // Both are auto-reset: each successful wait takes the signal, so no round needs a reset.
  const HANDLE ping = CreateEvent(false, false), pong = CreateEvent(false, false);
  std::atomic<bool> stop{false};
  WithPartner(
      state,
      [&] {
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop) SetEvent(pong);
      },
      [&] {
        // The flag is set before the signal. In the other order the partner could wake, still read
        // false, answer and wait again, and the join would hang.
        stop = true;
        SetEvent(ping);
      },
      [&] {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
      });
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_AutoResetEventRoundTrip)->UseRealTime();

void BM_WaitAnyOf3RoundTrip(benchmark::State& state) {
  // Just the last of the three is ever signalled, so a normal wake returns index 2.
  const HANDLE any[] = {CreateEvent(false, false), CreateSemaphore(0, 1), CreateEvent(false, false)};
  const HANDLE pong = CreateEvent(false, false);
  std::atomic<bool> stop{false};
  WithPartner(
      state,
      [&] {
        while (WaitForMultipleObjects(3, any, false, INFINITE) == WAIT_OBJECT_0 + 2 && !stop) SetEvent(pong);
      },
      [&] {
        stop = true;
        SetEvent(any[2]);
      },
      [&] {
        SetEvent(any[2]);
        WaitForSingleObject(pong, INFINITE);
      });
  for (HANDLE h : any) CloseHandle(h);
  CloseHandle(pong);
}
BENCHMARK(BM_WaitAnyOf3RoundTrip)->UseRealTime();

void BM_BaselineRawPollOf3(benchmark::State& state) {
  pollfd fds[3];
  for (pollfd& p : fds) p = {::eventfd(0, EFD_NONBLOCK), POLLIN, 0};
  // Each write adds 1 to the counter; the read returns that 1 into `value` and sets the counter
  // back to 0, so every iteration starts alike.
  uint64_t value = 1;
  for (auto _ : state) {
    (void)!::write(fds[2].fd, &value, sizeof value);
    ::ppoll(fds, 3, nullptr, nullptr);
    (void)!::read(fds[2].fd, &value, sizeof value);
  }
  for (pollfd& p : fds) ::close(p.fd);
}
BENCHMARK(BM_BaselineRawPollOf3);

void BM_WaitAnyOf3Signalled(benchmark::State& state) {
  const HANDLE any[] = {CreateEvent(false, false), CreateSemaphore(0, 1), CreateEvent(false, false)};
  for (auto _ : state) {
    // The wait takes this signal again, so it finds the event set on entry and the next iteration
    // starts with nothing signalled.
    SetEvent(any[2]);
    benchmark::DoNotOptimize(WaitForMultipleObjects(3, any, false, INFINITE));
  }
  for (HANDLE h : any) CloseHandle(h);
}
BENCHMARK(BM_WaitAnyOf3Signalled);

}  // namespace

BENCHMARK_MAIN();
