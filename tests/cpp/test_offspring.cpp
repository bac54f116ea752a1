#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/offspring.hpp"

using namespace morva;

namespace {

// meiosis (2, Z, G) and fusion (G, G, Z), row-major.
std::vector<double> offspring(const std::vector<double>& meiosis, const std::vector<double>& fusion,
                              size_t z, size_t g) {
    std::vector<double> out(z * z * z, -1.0);
    compute_offspring(meiosis.data(), fusion.data(), z, g, out.data());
    return out;
}

}  // namespace

TEST(Offspring, SmallModels) {
    EXPECT_EQ(offspring({1.0, 1.0}, {1.0}, 1, 1), std::vector<double>{1.0});

    // Each genotype passes on its own gamete; the zygote takes the mother's.
    const std::vector<double> meiosis = {1, 0, 0, 1, /* male */ 1, 0, 0, 1};
    std::vector<double> fusion(8, 0.0);
    for (size_t a = 0; a < 2; ++a)
        for (size_t b = 0; b < 2; ++b) fusion[(a * 2 + b) * 2 + a] = 1.0;
    const auto out = offspring(meiosis, fusion, 2, 2);
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 2; ++j)
            for (size_t k = 0; k < 2; ++k)
                EXPECT_EQ(out[(i * 2 + j) * 2 + k], k == i ? 1.0 : 0.0) << i << j << k;

    // No gamete genotypes: every entry is an empty sum. No zygote genotypes: nothing written.
    EXPECT_EQ(offspring({}, {}, 2, 0), std::vector<double>(8, 0.0));
    EXPECT_TRUE(offspring({}, {}, 0, 3).empty());
}

TEST(Offspring, ZeroMeiosisEntriesSkipNonFiniteFusion) {
    // Z = 1, G = 2: female makes only gamete 0, male only gamete 1 (the other
    // entries are +0.0 and -0.0). Fusion is poisoned at every pair but (0, 1).
    const std::vector<double> meiosis = {0.25, -0.0, /* male */ 0.0, 0.5};
    const std::vector<double> fusion = {NAN, 3.0, INFINITY, -INFINITY};
    EXPECT_EQ(offspring(meiosis, fusion, 1, 2), std::vector<double>{0.375});

    // A nonzero entry lets a NaN through.
    const std::vector<double> leaky = {0.25, -0.0, /* male */ 1e-300, 0.5};
    EXPECT_TRUE(std::isnan(offspring(leaky, fusion, 1, 2)[0]));
}

TEST(Offspring, ProductAndSumOrder) {
    // (male × female) × fusion: the parent product underflows to 0 first,
    // where any other grouping would give 1e100.
    EXPECT_EQ(offspring({1e-200, 1e-200}, {1e300}, 1, 1)[0], 0.0);

    // Pairs are added with the female gamete outer and the male gamete inner:
    // (0,0)=1, (0,1)=2^53, (1,0)=-2^53, (1,1)=0.5. In that order 1 + 2^53
    // rounds away the 1; with the male gamete outer the total would be 1.5.
    const double big = 9007199254740992.0;
    const std::vector<double> meiosis = {1, 1, /* male */ 1, 1};
    const std::vector<double> fusion = {1.0, big, -big, 0.5};
    EXPECT_EQ(offspring(meiosis, fusion, 1, 2)[0], 0.5);
}
