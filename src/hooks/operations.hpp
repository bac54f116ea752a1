// The count edits of hook programs: target edits of one cell (thinning the
// stored sperm of mated females with it), conversions between cells or
// genotypes, and clearing stored-sperm rows. All keep a female's stored
// sperm within her count, and draw from the deme's stream in a fixed order.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/rng.hpp"
#include "kernels/samplers.hpp"
#include "kernels/state.hpp"
#include "kernels/thinning.hpp"

namespace morva::hook_ops {

// Opcodes of the target edits.
enum class Target : int64_t { Scale = 0, Assign = 1, Add = 2, Subtract = 3, RemoveFraction = 4, Cap = 5 };

// The edits thin as the lifecycle's survival does.
using thinning::convert_count;
using thinning::keep_fraction;
using thinning::Mode;
using thinning::thin_female;

// One pass over a deme's values with only element-wise adds, shifts and ors,
// so that it vectorises: whether every value is a count (finite, not below
// zero; -0.0 passes) and whether every value is zero. Adding +0.0 turns
// -0.0 into +0.0; then a set sign bit, or an exponent of all ones (which
// carries into the sign bit), marks a value that is no count.
struct CountScan {
    bool all_counts = true;
    bool all_zero = true;
};

inline CountScan scan_counts(std::span<const double> values) {
    uint64_t bad = 0, any_bits = 0;
    for (double x : values) {
        const uint64_t u = std::bit_cast<uint64_t>(x + 0.0);
        bad |= (u | (u + 0x0010000000000000ull)) >> 63;
        any_bits |= u;
    }
    return {bad == 0, any_bits == 0};
}

// max(v, 0) with NaN giving 0.
inline double floor0(double v) { return v > 0.0 ? v : 0.0; }

// The value a target edit brings a cell of count x to (never NaN, never
// negative except a NaN x under cap, which keeps x).
inline double target_value(Target op, double p, double x) {
    switch (op) {
        case Target::Scale: return floor0(p * x);
        case Target::Assign: return floor0(p);
        case Target::Add: return floor0(x + p);
        case Target::Subtract: return floor0(x - p);
        case Target::RemoveFraction: return floor0((1.0 - p) * x);
        case Target::Cap: {
            if (std::isnan(x)) return x;
            const double c = floor0(p);
            return x < c ? x : c;
        }
    }
    return x;
}

// The target edit of one operation, cell by cell. Made before the first
// cell is visited: it takes then the memory that undoing a cell's drawn
// decrease needs, so that running out of memory never leaves a cell half
// edited.
class TargetEdit {
public:
    // `row_len`: the length of a female's stored-sperm row (0 without a
    // sperm store). May throw std::bad_alloc.
    TargetEdit(Mode mode, Target op, double p, size_t row_len);

    // Brings cell (sex, age, z) of count `cell` to its target; `row` is her
    // stored-sperm row, empty for a male cell or a model without sperm
    // storage. A failure (a target that is not finite, a broken sperm
    // invariant, a count too large for integer draws, a continuous draw from
    // a non-finite amount) leaves the cell, her row and the stream as they
    // were, whether it returns its error or throws std::bad_alloc.
    Status apply(SessionRng& rng, size_t sex, size_t age, size_t z, double& cell,
                 std::span<double> row) {
        if (mode_.stochastic) return apply_drawn(rng, sex, age, z, cell, row);
        double bad = 0.0;
        if (apply_expected(cell, row, bad)) return {};
        return not_finite(sex, age, z, bad);
    }

private:
    // The expected edit finds its outcome before it writes, so it has
    // nothing to put back: false, with nothing written, when the cell would
    // not be finite (`bad` its value).
    bool apply_expected(double& cell, std::span<double> row, double& bad) const {
        const double x = cell;
        const double T = target_value(op_, p_, x);
        if (T >= x) {
            if (!std::isfinite(T)) {
                bad = T;
                return false;
            }
            cell = T;
            return true;
        }
        if (x <= 0.0) {
            for (double& s : row) s = 0.0;
            cell = 0.0;
            return true;
        }
        const double f = keep_fraction(T / x);
        const double next = row.empty() ? x * f : T;  // x * f as the thinning computes it, not T
        if (!std::isfinite(next)) {
            bad = next;
            return false;
        }
        for (double& s : row) s *= f;
        cell = next;
        return true;
    }
    Status apply_drawn(SessionRng& rng, size_t sex, size_t age, size_t z, double& cell,
                       std::span<double> row);
    static Error not_finite(size_t sex, size_t age, size_t z, double value);

    Mode mode_;
    Target op_;
    double p_;
    std::vector<double>* rollback_store_ = nullptr;  // what a drawn decrease may need to put back
};

// Opcode 11 in coordinate form: pairs [first, last) of the source and
// target triples. Every amount is read from the state before the operation,
// and each move is capped at what the live source still holds. A move that
// fails (a target that would become infinite, a count too large for
// integer draws, a continuous draw from a non-finite amount) leaves its
// cells, their stored sperm and the stream as they were, also when memory
// runs out; the moves before it stay made.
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
