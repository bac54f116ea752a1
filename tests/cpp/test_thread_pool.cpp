#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread_pool.hpp"

using namespace morva;

namespace {

// Started before any test runs: a pool started first by a test that fails
// allocations in turn would keep fewer threads for the whole run, and the
// tests of workers would see none.
[[maybe_unused]] const size_t g_started_threads = pool::worker_count();

// Runs `n` indices and reports how often each ran.
std::vector<int> run_counts(size_t n) {
    std::vector<std::atomic<int>> hits(n);
    pool::parallel_for(n, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
    std::vector<int> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = hits[i].load();
    return out;
}

// How many threads took part in a call whose indices each take a moment.
size_t threads_used(size_t n) {
    std::mutex m;
    std::set<std::thread::id> ids;
    pool::parallel_for(n, [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> g(m);
        ids.insert(std::this_thread::get_id());
    });
    return ids.size();
}

// Several indices throw: every index still runs once, and the caller gets
// the lowest failing index's exception.
bool lowest_failure_rethrown() {
    constexpr size_t n = 5000;
    std::vector<std::atomic<int>> hits(n);
    std::string caught;
    try {
        pool::parallel_for(n, [&](size_t i) {
            hits[i].fetch_add(1);
            if (i % 997 == 3) throw std::runtime_error("index " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    for (auto& h : hits) {
        if (h.load() != 1) return false;
    }
    return caught == "index 3";
}

}  // namespace

TEST(ThreadPool, EveryIndexRunsExactlyOnce) {
    EXPECT_GE(pool::worker_count(), 1u);
    for (size_t n : {0u, 1u, 2u, 7u, 1000u, 100003u}) {
        const auto counts = run_counts(n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(counts[i], 1) << "n " << n << " index " << i;
    }
    // The pool is reused call after call.
    for (int round = 0; round < 200; ++round) ASSERT_EQ(run_counts(64), std::vector<int>(64, 1));
}

// Calls of every size back to back, each with a body and counters of its
// own that are gone once it returns: a worker that comes late to one call
// must neither run an index of the next with the old body nor miss one.
TEST(ThreadPool, BackToBackCallsOfEverySizeEachRunTheirOwnIndices) {
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + static_cast<size_t>(round * 7919) % 61;
        const size_t piece = 1 + static_cast<size_t>(round % 5 == 0 ? n / 3 : 0);
        auto hits = std::make_unique<std::atomic<int>[]>(n);
        // A body run after its call returned finds its round over and
        // writes nothing; the index it took from a later call stays at 0.
        pool::parallel_for(n, [&, tag = round](size_t i) {
            if (tag == round) hits[i].fetch_add(1, std::memory_order_relaxed);
        }, piece);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    }
}

// Work of `n` pieces takes at most n threads, and work no larger than one
// piece stays on the calling thread.
TEST(ThreadPool, FewPiecesTakeFewThreads) {
    for (size_t n : {2u, 3u}) EXPECT_LE(threads_used(n), n);
    std::set<std::thread::id> ids;
    pool::parallel_for(40, [&](size_t) { ids.insert(std::this_thread::get_id()); }, 40);
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ThreadPool, LowestFailingIndexIsRethrownAfterAllRan) {
    EXPECT_TRUE(lowest_failure_rethrown());
    // A failed call leaves the pool usable.
    EXPECT_EQ(run_counts(300), std::vector<int>(300, 1));
}

// Every thread of the pool runs its own index once, the caller among them,
// even while another thread keeps the pool busy; a failure is rethrown once
// all ran, and the work is then not taken as done. Work done runs nothing,
// however much other work was done since.
TEST(ThreadPool, EachThreadOnceRunsOncePerThreadAndMark) {
    const size_t n = pool::worker_count();
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) run_counts(64);
    });
    const std::function<void(size_t)> record = [&](size_t i) {
        hits[i].fetch_add(1);
        std::lock_guard<std::mutex> g(m);
        ids.insert(std::this_thread::get_id());
    };
    uint64_t done = 0;
    pool::each_thread_once(done, record);
    stop.store(true);
    busy.join();
    EXPECT_NE(done, 0u);
    std::vector<uint64_t> others(40);
    for (uint64_t& other : others) pool::each_thread_once(other, [](size_t) {});
    pool::each_thread_once(done, record);
    EXPECT_EQ(ids.size(), n);
    EXPECT_TRUE(ids.count(std::this_thread::get_id()));
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    std::atomic<int> runs{0};
    const std::function<void(size_t)> fail_one = [&](size_t i) {
        runs.fetch_add(1);
        if (i == n - 1) throw std::runtime_error("one");
    };
    uint64_t failed = 0;
    EXPECT_THROW(pool::each_thread_once(failed, fail_one), std::runtime_error);
    EXPECT_THROW(pool::each_thread_once(failed, fail_one), std::runtime_error);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(runs.load(), static_cast<int>(2 * n));
}

// A worker's internal fault poisons a lock the caller holds across the
// call, also when the exception rethrown is another index's.
TEST(ThreadPool, WorkersFaultPoisonsTheCallersLockBehindAnotherError) {
    if (pool::worker_count() < 2) GTEST_SKIP() << "one thread: no worker can fault";
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_faulted{false};
    Guarded<int> value(PoisonText{"value poisoned"}, 0);
    // The workers may be slow to come: until one of them takes an index.
    for (int attempt = 0; attempt < 20 && !worker_faulted.load(); ++attempt) {
        auto held = value.lock();
        try {
            pool::parallel_for(64, [&](size_t i) {
                if (i == 0) throw std::bad_alloc();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (std::this_thread::get_id() != caller) {
                    worker_faulted.store(true);
                    MORVA_FAULT("broken on a worker");
                }
            });
        } catch (const std::bad_alloc&) {
        }
    }
    ASSERT_TRUE(worker_faulted.load());
    EXPECT_TRUE(value.poisoned());
    EXPECT_THROW(value.lock(), InternalFault);
}

TEST(ThreadPool, NestedCallsRunAndFinish) {
    constexpr size_t outer = 16, inner = 50;
    std::vector<std::atomic<int>> hits(outer * inner);
    pool::parallel_for(outer, [&](size_t o) {
        pool::parallel_for(inner, [&](size_t i) { hits[o * inner + i].fetch_add(1); });
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ThreadPool, CallsFromSeveralThreadsAtOnce) {
    std::vector<std::thread> callers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                if (run_counts(257) != std::vector<int>(257, 1)) bad.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad.load(), 0);
}

// The child of a fork has no workers; its first parallel call must start
// fresh ones instead of waiting for threads that do not exist.
TEST(ThreadPool, ForkedChildRunsParallelCalls) {
    ASSERT_EQ(run_counts(1000), std::vector<int>(1000, 1));  // pool started in the parent
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang fails the test instead of blocking it
        bool ok = run_counts(1000) == std::vector<int>(1000, 1);
        ok = ok && run_counts(50000) == std::vector<int>(50000, 1);
        // Fresh workers take part, not only the calling thread.
        ok = ok && (pool::worker_count() == 1 || threads_used(64) > 1);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run_counts(1000), std::vector<int>(1000, 1));  // the parent's pool still works
    if (pool::worker_count() > 1) {
        EXPECT_GT(threads_used(64), 1u);
    }
}

// MORVA_NUM_THREADS is read when the pool starts; a fresh process sees it.
TEST(ThreadPool, WorkerCountFollowsTheEnvironment) {
    for (const char* value : {"1", "3"}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            setenv("MORVA_NUM_THREADS", value, 1);
            // The child forgot the parent's pool, so this starts a new one.
            const size_t wanted = std::stoul(value);
            const bool ok = pool::worker_count() == wanted &&
                            run_counts(999) == std::vector<int>(999, 1) &&
                            threads_used(32) <= wanted && lowest_failure_rethrown();
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "MORVA_NUM_THREADS=" << value;
    }
}

// Without MORVA_NUM_THREADS, or with a value that is not a positive integer,
// the pool has one thread per processor the starting thread may run on; a
// valid value wins even over a narrower mask.
TEST(ThreadPool, DefaultWorkerCountFollowsTheAffinityMask) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) GTEST_SKIP() << "affinity mask not readable";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    }
    struct Case {
        size_t mask_cpus;
        const char* env;  // nullptr: unset
        size_t threads;
    };
    for (const Case& k : {Case{1, nullptr, 1}, Case{2, nullptr, 2}, Case{2, "0", 2}, Case{2, "x", 2},
                          Case{1, "3", 3}}) {
        if (cpus.size() < k.mask_cpus) continue;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            if (k.env) {
                setenv("MORVA_NUM_THREADS", k.env, 1);
            } else {
                unsetenv("MORVA_NUM_THREADS");
            }
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (size_t i = 0; i < k.mask_cpus; ++i) CPU_SET(cpus[i], &narrow);
            if (sched_setaffinity(0, sizeof(narrow), &narrow) != 0) _exit(2);
            const bool ok = pool::worker_count() == k.threads && run_counts(999) == std::vector<int>(999, 1);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << k.mask_cpus << " processors, MORVA_NUM_THREADS=" << (k.env ? k.env : "(unset)");
    }
}
