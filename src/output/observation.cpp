/*
 * Turns a population's counts into the weighted sums of one observation row; the counts are laid
 * out deme by deme, each deme a plane of sex × age × ztype. projected_length checks the counts,
 * mask, deme selection and switches against the dimensions and gives the row's length. project
 * allocates a row of that length, and project_into fills a caller's buffer that must already have
 * passed that check. Each mask plane weights every cell of a deme. The sums run over the ztypes,
 * over the ages when collapse_age is set and over the selected demes when aggregate is set.
 */
#include "output/observation.hpp"

#include "base/numeric.hpp"

namespace morva {

// Example: dimensions (2, 2, 3, 4) give a plane of 24, so there must be 48 counts. A 48-value mask
// makes 2 groups, and with both demes selected the row holds 2 × 2 × 2 × 3 = 24 values, or 2 × 1 ×
// 2 × 1 = 4 with aggregate and collapse_age on.
Result<size_t> projected_length(uint64_t n_counts, size_t mask_len, const Dimensions& dims,
                                DemeSelection selected, bool collapse_age, bool aggregate) {
    const auto [n_demes, n_sexes, n_ages, n_ztypes] = dims;
    // Any product that does not fit in 64 bits cannot describe counts in
    // memory: it is the same mismatch as a wrong length.
    auto plane = checked_mul({n_sexes, n_ages, n_ztypes});
    // A zero plane is refused here, so the modulo and division by plane below never divide by
    // zero.
    if (!plane || *plane == 0) return Error::value(kLayoutMismatch);
    auto total = checked_mul({n_demes, *plane});
    if (!total || *total != n_counts) return Error::value(kLayoutMismatch);
    // An empty selection is refused, and the mask must consist of whole planes, one per group.
    if (selected.empty() || mask_len % *plane != 0) return Error::value(kLayoutMismatch);
    // An all-demes selection names no indices and needs no range check.
    if (!selected.is_all())
        for (uint64_t i = 0; i < selected.size(); ++i)
            if (selected[i] >= n_demes) return Error::value(kLayoutMismatch);
    const uint64_t n_groups = mask_len / *plane;
    const uint64_t n_slots = aggregate ? 1 : selected.size();
    const uint64_t n_age_slots = collapse_age ? 1 : n_ages;
    auto len = checked_mul({n_groups, n_slots, n_sexes, n_age_slots});
    // A length no vector could hold is reported as the same mismatch.
    if (!len || *len > std::vector<double>().max_size()) return Error::value(kLayoutMismatch);
    return static_cast<size_t>(*len);
}

Result<std::vector<double>> project(std::span<const double> ind, std::span<const double> mask,
                                    const Dimensions& dims, DemeSelection selected,
                                    bool collapse_age, bool aggregate) {
    auto len = projected_length(ind.size(), mask.size(), dims, selected, collapse_age, aggregate);
    if (!len) return len.error();
    std::vector<double> out(*len);
    project_into(ind, mask, dims, selected, collapse_age, aggregate, out);
    return out;
}

void project_into(std::span<const double> ind, std::span<const double> mask, const Dimensions& dims,
                  DemeSelection selected, bool collapse_age, bool aggregate, std::span<double> out) {
    if (out.empty()) return;

    // Every product below is bounded by the length of `ind` or `mask`, which
    // the checks above tied to the dimensions.
    const size_t n_sexes = dims[1], n_ages = dims[2], n_z = dims[3];
    const size_t plane = n_sexes * n_ages * n_z;
    const size_t n_groups = mask.size() / plane;
    const size_t n_slots = aggregate ? 1 : selected.size();
    const size_t n_age_slots = collapse_age ? 1 : n_ages;
    const double* counts = ind.data();

    // Cells are written by group, then slot, sex and age slot. With 2 slots, 2 sexes and 3 ages,
    // group 1, slot 0, sex 1, age 2 lands at index 12 + 0 + 3 + 2 = 17.
    size_t cell = 0;
    for (size_t g = 0; g < n_groups; ++g) {
        const double* mask_g = mask.data() + g * plane;
        for (size_t k = 0; k < n_slots; ++k) {
            const size_t d_first = aggregate ? 0 : k;
            const size_t d_end = aggregate ? selected.size() : k + 1;
            for (size_t s = 0; s < n_sexes; ++s) {
                for (size_t j = 0; j < n_age_slots; ++j) {
                    const size_t a_first = collapse_age ? 0 : j;
                    const size_t a_end = collapse_age ? n_ages : j + 1;
                    double cell_sum = 0.0;
                    for (size_t di = d_first; di < d_end; ++di) {
                        // Each selected deme's counts start one plane per deme index into
                        // `counts`.
                        const double* deme = counts + selected[di] * plane;
                        double deme_sum = 0.0;
                        for (size_t a = a_first; a < a_end; ++a) {
                            // The mask group's plane has the same layout as a deme's plane, so one
                            // offset addresses both.
                            const size_t off = (s * n_ages + a) * n_z;
                            double age_sum = 0.0;
                            for (size_t z = 0; z < n_z; ++z) {
                                const double term = deme[off + z] * mask_g[off + z];
                                age_sum += term;
                            }
                            deme_sum += age_sum;
                        }
                        cell_sum += deme_sum;
                    }
                    out[cell++] = cell_sum;
                }
            }
        }
    }
}

}  // namespace morva
