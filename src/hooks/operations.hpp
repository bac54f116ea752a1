// The count edits of hook programs: target edits of one cell (thinning the
// stored sperm of mated females with it), conversions between cells or
// genotypes, and clearing stored-sperm rows. All keep a female's stored
// sperm within her count, and draw from the deme's stream in a fixed order.
#pragma once

#include <cstdint>
#include <span>

#include "binding/error.hpp"
#include "kernels/rng.hpp"
#include "kernels/state.hpp"

namespace morva::hook_ops {

// Opcodes of the target edits.
enum class Target : int64_t { Scale = 0, Assign = 1, Add = 2, Subtract = 3, RemoveFraction = 4, Cap = 5 };

struct Mode {
    bool stochastic = false;
    bool continuous = false;
};

// The value a target edit brings a cell of count x to (never NaN, never
// negative except a NaN x under cap, which keeps x).
double target_value(Target op, double p, double x);

// The part of n kept by a thinning of probability p; errors only for a
// continuous draw that meets a non-finite n or p.
Result<double> convert_count(SessionRng& rng, Mode mode, double n, double p);

// One selected cell brought to its target. `row` is the stored-sperm row of
// a female cell, empty for a male cell or a model without sperm storage.
Status apply_target(SessionRng& rng, Mode mode, Target op, double p, double& cell,
                    std::span<double> row);

// Opcode 11 in coordinate form: pairs [first, last) of the source and
// target triples. Every amount is read from the state before the operation,
// and each move is capped at what the live source still holds.
Status convert_coords(SessionRng& rng, Mode mode, const StateLayout& lay, double p,
                      std::span<const int64_t> source_coords, std::span<const int64_t> target_coords,
                      size_t first, size_t last, std::span<double> ind, std::span<double> sperm);

// Opcode 11 in genotype form: every age, from genotype zs to zt.
Status convert_genotype(SessionRng& rng, Mode mode, const StateLayout& lay, double p, int64_t zs,
                        int64_t zt, std::span<double> ind, std::span<double> sperm);

// Opcode 12: the female rows named by (kind 0, age, genotype) triples
// [first, last) become empty; other triples are skipped.
void clear_sperm(const StateLayout& lay, std::span<const int64_t> coords, size_t first, size_t last,
                 std::span<double> sperm);

}  // namespace morva::hook_ops
