// Vectors whose storage starts on a cache line.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace morva {

// The landscape's kernels walk its state in 64-byte vectors. malloc gives
// large blocks 16 bytes past a line, so that every such vector straddles two
// lines and costs two accesses: the move took up to half as long again.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kLine{64};

    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), kLine));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kLine); }

    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LineVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace morva
