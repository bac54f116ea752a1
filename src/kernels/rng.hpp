// The engine's random stream: xoshiro256++ seeded by SplitMix64. A plain,
// copyable value; checkpoints store its four words and continue it exactly.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva {

// One SplitMix64 step: advances `state` and returns the next output.
inline uint64_t splitmix64_next(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class SessionRng {
public:
    // s0, s1, s2, s3: the order in which they are exported to Python.
    using Words = std::array<uint64_t, 4>;

    // The first four SplitMix64 outputs from `seed`; never all zero.
    static SessionRng from_seed(uint64_t seed);
    // Stored words as they are, except that all-zero words (not a state the
    // generator can be in) give the stream of seed 0.
    static SessionRng from_words(const Words& words);

    const Words& words() const { return s_; }

    // One xoshiro256++ step.
    uint64_t next_u64() {
        const uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = std::rotl(s_[3], 45);
        return result;
    }

    // [0, 1): the top 53 bits of one word, scaled exactly.
    double unit_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

    // (0, 1): the top 52 bits as the fraction of a number in [1, 2), minus
    // 1 - 2^-53. Never 0, never 1, so safe under a logarithm or a power.
    double open_unit_f64() {
        const double one_two = std::bit_cast<double>((next_u64() >> 12) | 0x3FF0000000000000ull);
        return one_two - 0x1.fffffffffffffp-1;
    }

    friend bool operator==(const SessionRng&, const SessionRng&) = default;

private:
    explicit SessionRng(const Words& s) : s_(s) {}
    Words s_;
};

inline SessionRng new_rng(uint64_t seed) { return SessionRng::from_seed(seed); }

// Per-deme streams: stream d is new_rng(seed XOR d).
std::vector<SessionRng> deme_streams(uint64_t seed, size_t n_demes);

}  // namespace morva
