/*
 * Fills the Z^3 offspring table: entry (i, j, k) sums, over gamete pairs (a, b) in index order,
 * the female and male meiosis probabilities times the fusion probability of offspring k.
 */
#include "kernels/offspring.hpp"

namespace morva {

void compute_offspring(const double* meiosis, const double* fusion, size_t z, size_t g,
                       double* out) {
    const double* female = meiosis;          // meiosis[0]
    const double* male = meiosis + z * g;    // meiosis[1]
    for (size_t i = 0; i < z; ++i) {
        for (size_t j = 0; j < z; ++j) {
            for (size_t k = 0; k < z; ++k) {
                double acc = 0.0;
                for (size_t a = 0; a < g; ++a) {
                    const double mf = female[i * g + a];
                    // A zero probability skips the pair, so a NaN or infinity in its fusion
                    // entries never reaches the sum.
                    if (mf == 0.0) continue;
                    for (size_t b = 0; b < g; ++b) {
                        const double mm = male[j * g + b];
                        if (mm == 0.0) continue;
                        acc = acc + (mm * mf) * fusion[(a * g + b) * z + k];
                    }
                }
                out[(i * z + j) * z + k] = acc;
            }
        }
    }
}

}  // namespace morva
