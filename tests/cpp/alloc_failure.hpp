// Allocation failure on demand: the test binary's global operator new can be
// told to throw std::bad_alloc at a chosen allocation, so that a test can
// fail each allocation of an operation in turn.
#pragma once

namespace morva::test_alloc {

// The k-th allocation from now (0: the next one) throws; negative: none does.
// Counts on the calling thread only, and disarms itself once it has thrown.
void fail_allocation_after(long k);

}  // namespace morva::test_alloc
