#include "alloc_failure.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations_left = -1;

}  // namespace

namespace morva::test_alloc {

void fail_allocation_after(long k) { t_allocations_left = k; }

}  // namespace morva::test_alloc

// Kept in a file of its own: inlined into callers, the pairing of these with
// malloc and free would look mismatched to the compiler.
void* operator new(std::size_t n) {
    if (t_allocations_left == 0) {
        t_allocations_left = -1;
        throw std::bad_alloc();
    }
    if (t_allocations_left > 0) --t_allocations_left;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
