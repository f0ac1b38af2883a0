/*
 * Pins what callers of ParallelFor rely on: the items have all run when the call returns, and a
 * failure inside an item reaches the calling thread as an exception. Items share results through
 * atomics or through slots owned by one index; plain variables appear only where the loop must run
 * on a single thread. The last test compares the pool size with an expected number from the
 * environment and is skipped when none is given.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/WorkerPool.h"

namespace {

TEST(ParallelFor, ResultsEqualTheSerialLoop) {
  // 10007 is prime, so a split into equal blocks of several items leaves a remainder, and a
  // dropped tail would show.
  const int n = 10007;
  std::vector<double> out(n, 0), ref(n, 0);
  std::vector<std::atomic<int>> calls(n);
  ParallelFor(n, [&](int i) {
    out[i] = i * 0.5 + 1;
    // An item run twice would write the same number into out and go unnoticed there, so runs are
    // counted separately.
    calls[i].fetch_add(1);
  });
  for (int i = 0; i < n; ++i) ref[i] = i * 0.5 + 1;
  EXPECT_EQ(out, ref);
  for (int i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
}

TEST(ParallelFor, ZeroAndOneItems) {
  int calls = 0;
  ParallelFor(0, [&](int) { ++calls; });
  ParallelFor(-5, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::thread::id seen;
  // A single item stays on the calling thread, which is why seen needs no lock.
  ParallelFor(1, [&](int i) {
    EXPECT_EQ(i, 0);
    seen = std::this_thread::get_id();
  });
  EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(ParallelFor, NestedLoopsRunSeriallyOnTheItemsThread) {
  std::atomic<int> inner{0};
  std::atomic<int> wrongThread{0};
  ParallelFor(16, [&](int) {
    const auto me = std::this_thread::get_id();
    std::vector<int> order;
    ParallelFor(8, [&](int j) {
      if (std::this_thread::get_id() != me) wrongThread.fetch_add(1);
      // The unguarded push_back relies on the inner loop being serial; the ascending order checked
      // below follows from that too.
      order.push_back(j);
      inner.fetch_add(1);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  });
  EXPECT_EQ(inner.load(), 16 * 8);
  EXPECT_EQ(wrongThread.load(), 0);
}

TEST(ParallelFor, FirstErrorIsRaisedAfterEveryItemRan) {
  std::atomic<int> ran{0};
  try {
    ParallelFor(1000, [&](int i) {
      // Counted before the throws, so the failing items are part of the 1000.
      ran.fetch_add(1);
      if (i == 10) throw EKelvoError("item 10 failed");
      if (i == 20) throw std::runtime_error("item 20 failed");
    });
    FAIL() << "no exception";
  } catch (const EKelvoError& e) {
    std::string m = e.what();
    // Which of the two failures comes first depends on timing. If it is item 20, its
    // std::runtime_error must still arrive as an EKelvoError with the same text.
    EXPECT_TRUE(m == "item 10 failed" || m == "item 20 failed") << m;
  }
  EXPECT_EQ(ran.load(), 1000);
  // The pool is free again: the next loop runs on more than one thread when it can.
  std::atomic<int> n{0};
  ParallelFor(100, [&](int) { n.fetch_add(1); });
  EXPECT_EQ(n.load(), 100);
}

TEST(ParallelFor, AFailureWithoutMessageIsStillAFailure) {
  EXPECT_THROW(ParallelFor(50,
                           [&](int i) {
                             // An empty text must not be mistaken for "no error".
                             if (i == 3) throw EKelvoError("");
                           }),
               EKelvoError);
  EXPECT_THROW(ParallelFor(50,
                           [&](int i) {
                             // An int is no std::exception and has no message, yet it must surface
                             // as an EKelvoError.
                             if (i == 4) throw 42;
                           }),
               EKelvoError);
}

// A stop request and a failed allocation keep their kind across the pool (on
// one thread the item's own exception passes unchanged).
TEST(ParallelFor, StopAndOutOfMemoryKeepTheirKind) {
  EXPECT_THROW(ParallelFor(200,
                           [&](int i) {
                             if (i == 7) throw ECalculationStopped();
                           }),
               ECalculationStopped);
  // Both outcomes are accepted because the type depends on whether the loop ran on one thread or
  // in the pool; any other type leaves the try block and fails the test.
  try {
    ParallelFor(200, [&](int i) {
      if (i == 9) throw std::bad_alloc();
    });
    FAIL() << "no exception";
  } catch (const std::bad_alloc&) {
    // the serial path
  } catch (const EOutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()), OutOfMemorySentence());
  }
}

TEST(ParallelFor, ConcurrentLoopsFromTwoThreadsBothComplete) {
  std::atomic<long> sum{0};
  auto loop = [&] {
    for (int k = 0; k < 50; ++k) ParallelFor(200, [&](int i) { sum.fetch_add(i); });
  };
  std::thread a(loop), b(loop);
  a.join();
  b.join();
  // One loop adds 0 + 1 + ... + 199 = 19900; 50 loops on each of two threads make 1990000.
  EXPECT_EQ(sum.load(), 2L * 50 * (199L * 200 / 2));
}

// Run by CTest in processes of their own with RODDIER_MP_THREADS set and the
// expected size in SKELVANE_EXPECT_POOL.
TEST(PoolSizeFromEnvironment, MatchesExpectation) {
  const char* expect = std::getenv("SKELVANE_EXPECT_POOL");
  if (!expect) GTEST_SKIP() << "run through its CTest entries";
  int want = std::atoi(expect);
  // An expectation of 0 stands for the default size, the number of online processors but at most
  // 6: 4 processors give 4, 16 give 6.
  if (want == 0) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    want = cpus < 6 ? static_cast<int>(cpus) : 6;
  }
  EXPECT_EQ(PoolThreadCount(), want);
  if (want == 1) {
    std::vector<int> order;
    // With one thread the items run in order on the caller, so the plain vector is enough.
    ParallelFor(5, [&](int i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

}  // namespace
