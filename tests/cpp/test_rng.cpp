/*
 * Checks the session random stream against fixed expected values: splitmix64 steps, xoshiro256++
 * draws from given state words, seeding through new_rng and from_words, per-deme seeding and the
 * two unit-float conversions. Streams compare by value, so equality means identical state words.
 * The helpers take a stream by value, so drawing from it leaves the caller's stream where it was.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "kernels/rng.hpp"

using namespace morva;

namespace {

// The stream arrives as a copy, so only the copy advances; the result is its next n outputs in
// order.
std::vector<uint64_t> draws(SessionRng rng, size_t n) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(rng.next_u64());
    return out;
}

// Words whose first xoshiro256++ output is `x`: with s0 = 0 the output is
// rotl(s3, 23); s1 keeps the words from being all zero.
SessionRng first_output(uint64_t x) { return SessionRng::from_words({0, 1, 0, std::rotr(x, 23)}); }

}  // namespace

// splitmix64_next advances `state` in place, so five calls give five successive outputs from seed
// 1234567; the second check pins ten xoshiro256++ outputs from the raw state words 1, 2, 3, 4.
TEST(Rng, PublishedReferenceOutputs) {
    uint64_t state = 1234567;
    std::vector<uint64_t> sm;
    for (int i = 0; i < 5; ++i) sm.push_back(splitmix64_next(state));
    EXPECT_EQ(sm, (std::vector<uint64_t>{6457827717110365317ull, 3203168211198807973ull,
                                         9817491932198370423ull, 4593380528125082431ull,
                                         16408922859458223821ull}));

    EXPECT_EQ(draws(SessionRng::from_words({1, 2, 3, 4}), 10),
              (std::vector<uint64_t>{41943041ull, 58720359ull, 3588806011781223ull,
                                     3591011842654386ull, 9228616714210784205ull,
                                     9973669472204895162ull, 14011001112246962877ull,
                                     12406186145184390807ull, 15849039046786891736ull,
                                     10450023813501588000ull}));
}

TEST(Rng, SeedingAndStoredWords) {
    const SessionRng::Words seed0 = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                     0x06C45D188009454Full, 0xF88BB8A8724C81ECull};
    EXPECT_EQ(new_rng(0).words(), seed0);
    // An all-zero state would stay zero under xoshiro, so from_words swaps it for the words of
    // new_rng(0); the loop shows that any nonzero set, even a single set bit, is stored as given.
    EXPECT_EQ(SessionRng::from_words({0, 0, 0, 0}).words(), seed0);
    for (const SessionRng::Words w : {SessionRng::Words{0, 0, 0, 1}, SessionRng::Words{1, 0, 0, 0},
                                      SessionRng::Words{~0ull, 0, 0, 0}})
        EXPECT_EQ(SessionRng::from_words(w).words(), w);

    // A copy, or the words exported and imported mid-stream, continue exactly.
    SessionRng a = new_rng(42);
    // One draw first, so the copy and the import both start mid-stream rather than at the seed.
    a.next_u64();
    SessionRng copy = a;
    const SessionRng imported = SessionRng::from_words(a.words());
    const auto expected = draws(a, 20);
    EXPECT_EQ(draws(copy, 20), expected);
    EXPECT_EQ(draws(imported, 20), expected);
    // A neighbouring seed must give another sequence, so the equalities above cannot hold for any
    // stream whatever.
    EXPECT_NE(draws(new_rng(43), 20), expected);
}

// Deme d is seeded with seed XOR d, so deme 0 shares the plain seed's stream; seeds 0, 12345 and
// all ones cover the XOR both setting and clearing low bits.
TEST(Rng, DemeStreamsXorTheDemeIndex) {
    for (uint64_t seed : {uint64_t{0}, uint64_t{12345}, ~uint64_t{0}}) {
        const auto streams = deme_streams(seed, 3);
        ASSERT_EQ(streams.size(), 3u);
        EXPECT_EQ(streams[0], new_rng(seed));
        EXPECT_EQ(streams[1], new_rng(seed ^ 1));
        EXPECT_EQ(streams[2], new_rng(seed ^ 2));
    }
    // Zero demes give an empty vector rather than a fault.
    EXPECT_TRUE(deme_streams(7, 0).empty());
}

// The cases match unit_f64 as the top 53 bits times 2^-53, and open_unit_f64 as the top 52 bits
// times 2^-52 plus 2^-53; for word 2^12 that is 2^-52 + 2^-53 = 3·2^-53.
TEST(Rng, UnitFloatsAtTheirEdges) {
    constexpr double e53 = 0x1p-53;
    struct Case {
        uint64_t word;
        double unit;       // [0, 1)
        double open_unit;  // (0, 1)
    };
    const Case cases[] = {
        {0, 0.0, e53},
        {(uint64_t{1} << 11) - 1, 0.0, e53},         // bits below the top 53 are dropped
        {uint64_t{1} << 11, e53, e53},                // lowest bit the closed form sees
        {uint64_t{1} << 12, 2 * e53, 3 * e53},        // lowest bit the open form sees
        {uint64_t{1} << 63, 0.5, 0.5 + e53},
        {~uint64_t{0}, 1.0 - e53, 1.0 - e53},         // both stay below 1
    };
    for (const auto& c : cases) {
        SessionRng u = first_output(c.word), o = first_output(c.word);
        EXPECT_EQ(u.unit_f64(), c.unit) << std::hex << c.word;
        EXPECT_EQ(o.open_unit_f64(), c.open_unit) << std::hex << c.word;
        EXPECT_EQ(u, o);  // each conversion takes exactly one word
    }
    // Confirms first_output itself: the raw first draw is exactly the requested word.
    EXPECT_EQ(first_output(12345).next_u64(), 12345u);
}
