#include "alloc_failure.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations_left = -1;

}  // namespace

namespace morva::test_alloc {

void fail_allocation_after(long k) { t_allocations_left = k; }

}  // namespace morva::test_alloc

namespace {

// Whether this allocation is the one to fail; counts it otherwise.
bool fails_now() {
    if (t_allocations_left == 0) {
        t_allocations_left = -1;
        return true;
    }
    if (t_allocations_left > 0) --t_allocations_left;
    return false;
}

}  // namespace

// Kept in a file of its own: inlined into callers, the pairing of these with
// malloc and free would look mismatched to the compiler.
void* operator new(std::size_t n) {
    if (fails_now()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The same for storage aligned past malloc's own, as the state's vectors are.
void* operator new(std::size_t n, std::align_val_t align) {
    if (fails_now()) throw std::bad_alloc();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(align), n ? n : 1) == 0) return p;
    throw std::bad_alloc();
}

void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
