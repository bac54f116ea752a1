#include "kernels/state_reduce.hpp"

#include <cstddef>

namespace morva {
namespace {

constexpr size_t kBlock = 128;

// Every `+` below is one rounded addition in the written order; reordering,
// regrouping or vectorising across accumulators changes the last bits.
double pairwise(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res = res + a[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        const size_t whole = n - n % 8;
        size_t i = 8;
        for (; i < whole; i += 8) {
            for (size_t j = 0; j < 8; ++j) r[j] = r[j] + a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res = res + a[i];
        return res;
    }
    size_t half = n / 2;
    half -= half % 8;
    return pairwise(a, half) + pairwise(a + half, n - half);
}

}  // namespace

double numpy_pairwise_sum(std::span<const double> values) {
    // NumPy adds the whole range to its +0.0 identity, which turns a -0.0
    // total (all inputs -0.0) into +0.0 and leaves every other total alone.
    return 0.0 + pairwise(values.data(), values.size());
}

}  // namespace morva
