#include "kernels/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace morva::pool {
namespace {

// True on pool workers, and on a caller while it takes part in a parallel
// call: a nested call from there runs inline instead of waiting on the pool
// it is part of.
thread_local bool t_inside_pool = false;

// The processors the calling thread may run on: the workers it starts inherit
// its mask, so more threads than this only take turns. The set is sized at
// run time and grown until the kernel accepts it, so machines with more CPUs
// than a fixed cpu_set_t holds are counted too. Falls back to the online
// processors where the mask cannot be read.
size_t available_processors() {
    constexpr size_t kMaxCpus = size_t{1} << 22;
    for (size_t cpus = CPU_SETSIZE; cpus <= kMaxCpus; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) {
            if (count > 0) return static_cast<size_t>(count);
            break;
        }
        if (err != EINVAL) break;  // EINVAL: the kernel's CPU set is larger than ours
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

// MORVA_NUM_THREADS when it is a positive integer, else the processors
// available to the calling thread.
size_t configured_threads() {
    if (const char* env = std::getenv("MORVA_NUM_THREADS")) {
        std::string_view s(env);
        size_t v = 0;
        bool ok = !s.empty();
        for (char c : s) {
            if (c < '0' || c > '9' || v > (std::numeric_limits<size_t>::max() - 9) / 10) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<size_t>(c - '0');
        }
        if (ok && v > 0) return v;
    }
    return available_processors();
}

// One parallel call, on the caller's stack. Indices are claimed in chunks
// from one counter; the caller returns only once no worker holds the job.
struct Job {
    size_t n = 0;
    size_t chunk = 1;
    const std::function<void(size_t)>* body = nullptr;
    // Every claim writes the counter: on a line of its own, so the fields
    // every worker reads are not invalidated by each claim.
    alignas(64) std::atomic<size_t> next{0};
    alignas(64) size_t active = 0;  // workers inside the job; under Pool::mutex

    std::mutex error_mutex;
    size_t error_index = std::numeric_limits<size_t>::max();
    std::exception_ptr error;

    void work() {
        for (;;) {
            const size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
            if (start >= n) return;
            const size_t end = std::min(n, start + chunk);
            for (size_t i = start; i < end; ++i) {
                try {
                    (*body)(i);
                } catch (...) {
                    std::lock_guard<std::mutex> g(error_mutex);
                    if (i < error_index) {
                        error_index = i;
                        error = std::current_exception();
                    }
                }
            }
        }
    }
};

struct Pool {
    size_t threads = 1;  // the calling thread included
    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    uint64_t generation = 0;
    Job* job = nullptr;
    std::mutex run_mutex;  // one parallel call at a time

    void worker_loop() {
        t_inside_pool = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lk(mutex);
        for (;;) {
            work_cv.wait(lk, [&] { return generation != seen; });
            seen = generation;
            Job* j = job;
            if (!j) continue;
            ++j->active;
            lk.unlock();
            j->work();
            lk.lock();
            if (--j->active == 0) done_cv.notify_all();
        }
    }
};

// Created on first use and never destroyed: workers block on the pool for the
// life of the process, and a forked child leaves its copy behind untouched.
Pool* g_pool = nullptr;
std::mutex g_pool_mutex;
std::once_flag g_atfork_once;

// Around fork, the pool's own locks are held so the child never inherits
// one mid-change; the child, which has no workers, forgets the pool and its
// first parallel call starts a fresh one.
void before_fork() {
    g_pool_mutex.lock();
    if (g_pool) g_pool->mutex.lock();
}
void after_fork_parent() {
    if (g_pool) g_pool->mutex.unlock();
    g_pool_mutex.unlock();
}
void after_fork_child() {
    // The old pool has no workers here: it is abandoned, never reused. Only
    // the forking thread held the registry lock, and it lives on in the child.
    g_pool = nullptr;
    g_pool_mutex.unlock();
}

Pool& pool() {
    std::call_once(g_atfork_once,
                   [] { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); });
    std::lock_guard<std::mutex> g(g_pool_mutex);
    if (!g_pool) {
        auto* p = new Pool();
        const size_t wanted = configured_threads();
        for (size_t i = 1; i < wanted; ++i) {
            try {
                std::thread(&Pool::worker_loop, p).detach();
            } catch (const std::exception&) {
                // No thread or no memory for one: fewer threads than asked is
                // still correct, just slower, and the workers already started
                // stay with the pool instead of waiting on one nobody holds.
                break;
            }
            ++p->threads;
        }
        g_pool = p;
    }
    return *g_pool;
}

// Every index runs even after a failure, as on the pool; the first failure
// is the lowest index's.
void run_inline(size_t n, const std::function<void(size_t)>& body) {
    std::exception_ptr error;
    for (size_t i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace

size_t worker_count() { return pool().threads; }

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t min_piece) {
    if (n == 0) return;
    if (n <= std::max<size_t>(min_piece, 1) || t_inside_pool) return run_inline(n, body);
    Pool& p = pool();
    if (p.threads <= 1) return run_inline(n, body);
    std::unique_lock<std::mutex> run(p.run_mutex, std::try_to_lock);
    if (!run.owns_lock()) return run_inline(n, body);  // another thread holds the pool

    Job job;
    job.n = n;
    job.body = &body;
    // Several chunks per thread keep the load even when demes differ in cost.
    job.chunk = std::max<size_t>(std::max<size_t>(min_piece, 1), n / (p.threads * 8));
    {
        std::lock_guard<std::mutex> g(p.mutex);
        p.job = &job;
        ++p.generation;
    }
    p.work_cv.notify_all();

    t_inside_pool = true;
    job.work();
    t_inside_pool = false;

    {
        std::unique_lock<std::mutex> lk(p.mutex);
        // Every index is claimed by now; claimed chunks finish before their
        // worker leaves the job.
        p.done_cv.wait(lk, [&] { return job.active == 0; });
        p.job = nullptr;
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace morva::pool
