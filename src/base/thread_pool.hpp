// The process-wide worker pool of the spatial tick. Started on first use;
// thread count from MORVA_NUM_THREADS (a positive integer), else the
// processors in the starting thread's affinity mask. Workers run only pure
// C++ on data the caller owns or shares read-only: never a Python object.
// Each makes its per-thread objects (make_thread_objects) when it starts.
// Reset in a forked child, whose first parallel call starts fresh workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace morva::pool {

// The number of threads a parallel call uses (the calling thread included).
size_t worker_count();

// Runs body(i) once for every i in [0, n) and returns when all are done; the
// calling thread takes part. An exception thrown by body(i) does not stop the
// other indices; once all have finished, the exception of the lowest failing
// index is rethrown on the calling thread. Indices are handed out in pieces
// of at least `min_piece`, so work too small to repay waking the workers
// stays on the calling thread, and only as many workers as there are pieces
// besides the caller's are woken.
void parallel_for(size_t n, const std::function<void(size_t)>& body, size_t min_piece = 1);

// Runs body(i) once on each of the worker_count() threads, i in [0,
// worker_count()) and the calling thread among them, and returns when all
// are done, the exception of the lowest failing index rethrown; unless
// `done` names this pool already. Sets `done` to this pool once every
// thread ran its index without an exception: the caller keeps it with what
// the work was for (a landscape), so that it is neither done again nor
// taken as done for something else. A pool started in a forked child is a
// new pool. For work each thread does itself once per kind of job, such as
// sizing its scratch for a landscape's demes. Waits while another thread's
// parallel call holds the pool; nested in a parallel call, runs body(0)
// alone and leaves `done` as it is.
void each_thread_once(uint64_t& done, const std::function<void(size_t)>& body);

}  // namespace morva::pool
