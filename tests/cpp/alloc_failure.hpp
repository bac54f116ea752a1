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
template <class Call>
bool runs_out_of_memory(long k, Call&& call) {
    bool failed = false;
    fail_allocation_after(k);
    try {
        call();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    fail_allocation_after(-1);
    return failed;
}

}  // namespace morva::test_alloc
