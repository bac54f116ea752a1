#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/state_reduce.hpp"

using namespace morva;

namespace {

// Test values: a 64-bit LCG (Knuth's MMIX constants), one step per value. The
// top 53 bits give a signed integer mantissa in [-2^52, 2^52), bits 6..10 a
// power-of-two scale, so the values span about nine decades and every order
// of addition rounds differently. All conversions are exact.
std::vector<double> lcg_values(size_t n, uint64_t seed) {
    std::vector<double> out;
    out.reserve(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const int64_t mantissa = static_cast<int64_t>(x >> 11) - (int64_t{1} << 52);
        const int scale = static_cast<int>((x >> 6) & 31) - 68;
        out.push_back(std::ldexp(static_cast<double>(mantissa), scale));
    }
    return out;
}

// numpy.sum of lcg_values(n, seed = n) under the pinned NumPy. Regenerate with:
//
//   import math, numpy as np
//   def lcg_values(n, seed):
//       x, out = seed, []
//       for _ in range(n):
//           x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
//           out.append(math.ldexp((x >> 11) - 2**52, ((x >> 6) & 31) - 68))
//       return out
//   for n in [0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 136, 200, 1000,
//             8191, 8192, 8193, 16385, 100000, 1000003]:
//       total = float(np.sum(np.array(lcg_values(n, n), dtype=np.float64)))
//       print(f"    {{{n}, {total.hex()}}},")
//
// The lengths sit on both sides of the 8-value and 128-value block edges, at
// uneven split points (136, 200, 1000) and past 8192 where a chunked
// reduction would diverge.
struct NumpyCase {
    size_t n;
    double expected;
};
constexpr NumpyCase kNumpySums[] = {
    {0, 0x0.0p+0},
    {1, -0x1.3a89053bc0300p-18},
    {7, 0x1.50ca210c4d875p+14},
    {8, -0x1.dfaaf8c38f791p+13},
    {9, 0x1.eb4c700fa4105p+0},
    {15, -0x1.e4a7d61b237e3p+12},
    {16, 0x1.3986f4c4e4ad9p+14},
    {17, 0x1.90cf4763142f0p+9},
    {127, 0x1.c41d12e6b2211p+15},
    {128, 0x1.bff82025614a0p+12},
    {129, -0x1.79112e37e3d58p+15},
    {136, 0x1.19bf994ab27d2p+16},
    {200, -0x1.533daa9b42a8ap+15},
    {1000, -0x1.887f178c67ef6p+15},
    {8191, 0x1.33b25eeca9a6ep+18},
    {8192, 0x1.4738f98e958acp+19},
    {8193, -0x1.96cfb5aa17810p+15},
    {16385, -0x1.60f4f8191aa05p+19},
    {100000, -0x1.47eb829cb1b1cp+20},
    {1000003, 0x1.ef0fa87b539c5p+20},
};

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

}  // namespace

TEST(PairwiseSum, MatchesNumpyBitForBit) {
    for (const auto& c : kNumpySums) {
        const auto values = lcg_values(c.n, c.n);
        EXPECT_EQ(bits(numpy_pairwise_sum(values)), bits(c.expected)) << "n = " << c.n;
    }
}

TEST(PairwiseSum, ZeroTotalsArePositiveZero) {
    for (size_t n : {1u, 7u, 8u, 9u, 128u, 129u, 8193u}) {
        const std::vector<double> neg(n, -0.0);
        EXPECT_EQ(bits(numpy_pairwise_sum(neg)), bits(0.0)) << "n = " << n;
    }
    EXPECT_EQ(bits(numpy_pairwise_sum({})), bits(0.0));
    // A lone nonzero value among negative zeros comes back unchanged.
    std::vector<double> v(300, -0.0);
    v[217] = -0x1.8p-1070;
    EXPECT_EQ(bits(numpy_pairwise_sum(v)), bits(-0x1.8p-1070));
}

TEST(PairwiseSum, NonFiniteValuesPropagate) {
    std::vector<double> v(200, 1.0);
    v[150] = INFINITY;
    EXPECT_EQ(numpy_pairwise_sum(v), INFINITY);
    v[3] = -INFINITY;
    EXPECT_TRUE(std::isnan(numpy_pairwise_sum(v)));
}
