#include "base/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/per_thread.hpp"

namespace morva::pool {
namespace {

// True on pool workers, and on a caller while it takes part in a parallel
// call: a nested call from there runs inline instead of waiting on the pool
// it is part of.
// Initial-exec: in the block glibc sets up with the thread, never allocated
// lazily on first use (which aborts the process when memory is short).
[[gnu::tls_model("initial-exec")]] thread_local bool t_inside_pool = false;

// The processors the calling thread may run on: the workers it starts inherit
// its mask, so more threads than this only take turns. The set is sized at
// run time and grown until the kernel accepts it, so machines with more CPUs
// than a fixed cpu_set_t holds are counted too. Falls back to the online
// processors where the mask cannot be read, and where the system has no
// such mask (outside Linux).
size_t available_processors() {
#if defined(__linux__)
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
#endif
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

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits up to kSpin for `done()` without sleeping. Parallel calls come in
// bursts (a tick's demes, then its migration), and putting a thread to sleep
// and waking it costs more than the gaps between them.
constexpr auto kSpin = std::chrono::microseconds(200);

template <class Done>
bool spin_until(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return done();
    }
}

// The pool and its one job at a time. A job's description (n, chunk, body)
// is written only while no worker is inside, and published by its seats: a
// worker reads it only once it holds a seat. One that joins late finds every
// index claimed and leaves without touching the caller's body.
struct Pool {
    size_t threads = 1;  // the calling thread included
    // Spinning only pays while every thread has a processor of its own.
    bool spin = false;
    std::mutex mutex;  // only for sleeping and waking
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    std::mutex run_mutex;  // one parallel call at a time

    // Workers the open job still takes; 0 between jobs. Set under mutex,
    // so a worker about to sleep cannot miss it.
    alignas(64) std::atomic<size_t> seats{0};
    // Workers between joining and leaving, seated or not.
    alignas(64) std::atomic<size_t> active{0};

    size_t n = 0;
    size_t chunk = 1;
    const std::function<void(size_t)>* body = nullptr;
    // Every claim writes the counter: on a line of its own, so the fields
    // every worker reads are not invalidated by each claim.
    alignas(64) std::atomic<size_t> next{0};
    alignas(64) std::atomic<size_t> unfinished{0};  // indices not yet run

    // Names this pool to each_thread_once's callers; never 0, which is none.
    uint64_t id = 0;

    std::mutex error_mutex;
    size_t error_index = std::numeric_limits<size_t>::max();
    std::exception_ptr error;
    // Whether any index raised an internal fault, whichever exception is
    // rethrown: the caller counts it as its own.
    bool fault = false;

    // Called in a handler: keeps the lowest index's exception.
    void keep_error(size_t i, bool is_fault) {
        std::lock_guard<std::mutex> g(error_mutex);
        fault = fault || is_fault;
        if (i < error_index) {
            error_index = i;
            error = std::current_exception();
        }
    }

    // Claims and runs chunks until none is left; true when this thread ran
    // the job's last unfinished index.
    bool work() {
        for (;;) {
            const size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
            if (start >= n) return false;
            const size_t end = std::min(n, start + chunk);
            for (size_t i = start; i < end; ++i) {
                try {
                    (*body)(i);
                } catch (const InternalFault&) {
                    keep_error(i, true);
                } catch (...) {
                    keep_error(i, false);
                }
            }
            if (unfinished.fetch_sub(end - start, std::memory_order_acq_rel) == end - start) return true;
        }
    }

    bool take_seat() {
        size_t s = seats.load();
        while (s > 0) {
            if (seats.compare_exchange_weak(s, s - 1)) return true;
        }
        return false;
    }

    void wake_caller() {
        std::lock_guard<std::mutex> g(mutex);
        done_cv.notify_all();
    }

    void worker_loop() {
        t_inside_pool = true;
        // The thread's engine scratch and the runtime's per-thread data,
        // before any work: made later, on a deme, the one would take memory
        // in the middle of a tick and the other, when memory is short,
        // would end the process. Scratch that cannot be made now is made
        // on first use, and reported there.
        try {
            make_thread_objects();
        } catch (const std::bad_alloc&) {
        }
        for (;;) {
            const auto posted = [&] { return seats.load() > 0; };
            if (!(spin && spin_until(posted))) {
                std::unique_lock<std::mutex> lk(mutex);
                work_cv.wait(lk, posted);
            }
            // Counted before seated: the caller rewrites the job only while
            // no worker is counted, so a seat always shows a whole job.
            active.fetch_add(1);
            const bool last = take_seat() && work();
            const bool idle = active.fetch_sub(1) == 1;
            if (last || idle) wake_caller();
        }
    }
};

// Created on first use and never destroyed: workers block on the pool for the
// life of the process, and a forked child leaves its copy behind untouched.
Pool* g_pool = nullptr;
std::mutex g_pool_mutex;
uint64_t g_pools_started = 0;  // under g_pool_mutex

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

// pthread_once, not std::call_once, whose libstdc++ form reaches the
// library's thread-local storage (allocated lazily, aborting when memory is
// short).
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void install_atfork() { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

Pool& pool() {
    pthread_once(&g_atfork_once, &install_atfork);
    std::lock_guard<std::mutex> g(g_pool_mutex);
    if (!g_pool) {
        auto* p = new Pool();
        p->id = ++g_pools_started;
        const size_t wanted = configured_threads();
        // Set before any worker reads it; fewer threads than wanted fit too.
        p->spin = wanted > 1 && wanted <= available_processors();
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

namespace {

// Hands `n` indices in chunks of `chunk` to the calling thread and `helpers`
// workers, and returns once all have run; the caller holds the pool's run
// lock. A worker's internal fault counts as this thread's, whichever
// exception is rethrown here, so that a lock the caller holds is poisoned
// by it.
void run_job(Pool& p, size_t n, size_t chunk, size_t helpers, const std::function<void(size_t)>& body) {
    const auto idle = [&] { return p.active.load() == 0; };
    if (!idle()) {
        // A worker that came late to the last job is still on its way out.
        std::unique_lock<std::mutex> lk(p.mutex);
        p.done_cv.wait(lk, idle);
    }
    p.n = n;
    p.chunk = chunk;
    p.body = &body;
    p.next.store(0, std::memory_order_relaxed);
    p.unfinished.store(n, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(p.mutex);
        p.seats.store(helpers);
    }
    if (helpers == p.threads - 1) {
        p.work_cv.notify_all();
    } else {
        for (size_t i = 0; i < helpers; ++i) p.work_cv.notify_one();
    }

    t_inside_pool = true;
    p.work();
    t_inside_pool = false;

    // Every index is claimed by now: the job takes no more workers, and the
    // caller waits only for the chunks still running.
    p.seats.store(0);
    const auto done = [&] { return p.unfinished.load(std::memory_order_acquire) == 0; };
    if (!(p.spin && spin_until(done))) {
        std::unique_lock<std::mutex> lk(p.mutex);
        p.done_cv.wait(lk, done);
    }
    // No index is left to fail: the error is the caller's to take.
    std::exception_ptr error = std::move(p.error);
    p.error = nullptr;
    p.error_index = std::numeric_limits<size_t>::max();
    if (std::exchange(p.fault, false)) count_fault();
    if (error) std::rethrow_exception(error);
}

}  // namespace

void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t min_piece) {
    if (n == 0) return;
    if (n <= std::max<size_t>(min_piece, 1) || t_inside_pool) return run_inline(n, body);
    Pool& p = pool();
    if (p.threads <= 1) return run_inline(n, body);
    std::unique_lock<std::mutex> run(p.run_mutex, std::try_to_lock);
    if (!run.owns_lock()) return run_inline(n, body);  // another thread holds the pool

    // Several chunks per thread keep the load even when demes differ in cost.
    const size_t chunk = std::max<size_t>(std::max<size_t>(min_piece, 1), n / (p.threads * 8));
    // Only as many workers as there are chunks besides the caller's are woken.
    const size_t helpers = std::min(p.threads - 1, (n - 1) / chunk);
    run_job(p, n, chunk, helpers, body);
}

void each_thread_once(uint64_t& done, const std::function<void(size_t)>& body) {
    if (t_inside_pool) return body(0);
    Pool& p = pool();
    if (done == p.id) return;
    // Waits for a parallel call of another thread: every worker must come.
    std::unique_lock<std::mutex> run(p.run_mutex);
    if (p.threads <= 1) {
        body(0);
    } else {
        // One index per thread: each waits at the gate until all have
        // claimed theirs, so none can claim a second.
        const size_t threads = p.threads;
        std::mutex gate;
        std::condition_variable all_in;
        size_t arrived = 0;
        auto once = [&](size_t i) {
            {
                std::unique_lock<std::mutex> lk(gate);
                if (++arrived == threads) all_in.notify_all();
                else all_in.wait(lk, [&] { return arrived == threads; });
            }
            body(i);
        };
        const std::function<void(size_t)> each = std::ref(once);
        run_job(p, threads, 1, threads - 1, each);
    }
    done = p.id;
}

}  // namespace morva::pool
