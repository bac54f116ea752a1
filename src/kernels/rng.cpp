/*
 * Makes streams from a seed by four SplitMix64 steps, from stored words, or one per deme by XORing
 * the seed with the deme's index.
 */
#include "kernels/rng.hpp"

namespace morva {

SessionRng SessionRng::from_seed(uint64_t seed) {
    Words w;
    uint64_t state = seed;
    for (auto& word : w) word = splitmix64_next(state);
    return SessionRng(w);
}

SessionRng SessionRng::from_words(const Words& words) {
    // All-zero words would leave xoshiro stuck at zero forever.
    if ((words[0] | words[1] | words[2] | words[3]) == 0) return from_seed(0);
    return SessionRng(words);
}

std::vector<SessionRng> deme_streams(uint64_t seed, size_t n_demes) {
    std::vector<SessionRng> out;
    out.reserve(n_demes);
    for (size_t d = 0; d < n_demes; ++d) out.push_back(new_rng(seed ^ static_cast<uint64_t>(d)));
    return out;
}

}  // namespace morva
