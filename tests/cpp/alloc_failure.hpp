// Allocation failure on demand: the test binary's global operator new can be
// told to throw std::bad_alloc at a chosen allocation, so that a test can
// fail each allocation of an operation in turn.
#pragma once

#include <new>

namespace morva::test_alloc {

// The k-th allocation from now (0: the next one) throws; negative: none does.
// Counts on the calling thread only, and disarms itself once it has thrown.
void fail_allocation_after(long k);

// Runs `call` with its k-th allocation failing; true when it ran out of memory.
// Disarmed on every way out: an armed count left behind by another exception
// would fail an allocation of the test framework's own report.
template <class Call>
bool runs_out_of_memory(long k, Call&& call) {
    struct Disarm {
        ~Disarm() { fail_allocation_after(-1); }
    } disarm;
    fail_allocation_after(k);
    try {
        call();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

}  // namespace morva::test_alloc
