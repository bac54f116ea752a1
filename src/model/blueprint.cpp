/*
 * Checks that a Blueprint's fields agree with each other before it is used. The adult ages must be
 * the consecutive run from new_adult_age to n_ages-1. Each list must have the size its dimensions
 * give, and the deme graph must be a well-formed compressed-row table. validate stops at the first
 * violation and returns it as a ValueError naming the field; the two helpers only build message
 * text. Every size comparison is done on unsigned numbers, so a negative dimension becomes a huge
 * size that no real list matches.
 */
#include "model/blueprint.hpp"

#include "base/text.hpp"

namespace morva {
namespace {

// The expected adult ages new_adult_age .. n_ages-1. Lists too long to print
// show their first and last entries only.
std::string fmt_age_range(int64_t first, uint64_t count) {
    // A list of up to 4096 entries prints in full. A longer one prints its first three entries, an
    // ellipsis and the last: first 5 with count 10000 gives "[5, 6, 7, ..., 10004]".
    constexpr uint64_t kFull = 4096;
    std::string out = "[";
    auto at = [&](uint64_t i) {
        // The addition is done unsigned so it wraps instead of overflowing, then it is cast back
        // to signed for printing.
        return std::to_string(static_cast<int64_t>(static_cast<uint64_t>(first) + i));
    };
    if (count <= kFull) {
        for (uint64_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            out += at(i);
        }
    } else {
        out += at(0) + ", " + at(1) + ", " + at(2) + ", ..., " + at(count - 1);
    }
    return out + "]";
}

Error size_error(std::string_view field, uint64_t expected, size_t got) {
    return Error::value(format("Blueprint.{}: expected {} elements, got {}",
                               {field, std::to_string(expected), std::to_string(got)}));
}

}  // namespace

Status Blueprint::validate() const {
    // 1. adult_ages == [new_adult_age, ..., n_ages-1] (signed), compared
    // without building the list.
    uint64_t count = new_adult_age < n_ages
                         ? static_cast<uint64_t>(n_ages) - static_cast<uint64_t>(new_adult_age)
                         : 0;
    // count is n_ages - new_adult_age when that is positive, else 0. For new_adult_age 2 and
    // n_ages 5, the only list accepted is [2, 3, 4]; for new_adult_age 5 and n_ages 5, only the
    // empty list.
    bool same = adult_ages.size() == count;
    for (size_t i = 0; same && i < adult_ages.size(); ++i)
        same = static_cast<uint64_t>(adult_ages[i]) == static_cast<uint64_t>(new_adult_age) + i;
    if (!same)
        return Error::value(format("Blueprint.adult_ages: expected {}, got {}",
                                   {fmt_age_range(new_adult_age, count), fmt_shape(adult_ages)}));

    // 2. list sizes against the dimensions, as unsigned numbers.
    const uint64_t z = ztypes();
    if (ztype_names.size() != z) return size_error("ztype_names", z, ztype_names.size());
    if (gtype_names.size() != gtypes()) return size_error("gtype_names", gtypes(), gtype_names.size());
    if (female_only_by_sex_chrom.size() != z)
        return size_error("female_only_by_sex_chrom", z, female_only_by_sex_chrom.size());
    if (male_only_by_sex_chrom.size() != z)
        return size_error("male_only_by_sex_chrom", z, male_only_by_sex_chrom.size());
    if (initial_individual_count.size() != counts_len())
        return size_error("initial_individual_count", counts_len(), initial_individual_count.size());
    if (!initial_sperm_storage.empty() && initial_sperm_storage.size() != sperm_len())
        return size_error("initial_sperm_storage", sperm_len(), initial_sperm_storage.size());

    // 3. deme graph.
    if (n_demes == 1 && migration_indptr.empty()) {
        // One deme with no index table is accepted only when it also has no destinations.
        // Destinations without the table are reported against the two indptr entries that one deme
        // needs.
        if (!migration_dest_idx.empty()) return size_error("migration_indptr", 2, 0);
        return {};
    }
    // A CSR table has one row start per deme plus an end: deme d's edges are dest_idx[indptr[d] ..
    // indptr[d+1]).
    const uint64_t rows = n_demes + 1;  // wraps for n_demes = 2^64-1, as documented
    if (migration_indptr.size() != rows) return size_error("migration_indptr", rows, migration_indptr.size());
    // The empty test guards the [0] read in the case where rows wrapped to 0 and an empty indptr
    // matched it.
    if (migration_indptr.empty() || migration_indptr[0] != 0)
        return Error::value("Blueprint.migration_indptr must start at 0");
    for (size_t i = 0; i + 1 < migration_indptr.size(); ++i) {
        if (migration_indptr[i] > migration_indptr[i + 1])
            return Error::value(format("Blueprint.migration_indptr must be non-decreasing ({} > {})",
                                       {std::to_string(migration_indptr[i]),
                                        std::to_string(migration_indptr[i + 1])}));
    }
    const int64_t edges = migration_indptr.back();  // >= 0: starts at 0, non-decreasing
    // Both edge arrays must hold exactly as many entries as the last indptr value. For indptr [0,
    // 2, 3], dest_idx and weights each need 3 entries.
    if (migration_dest_idx.size() != static_cast<uint64_t>(edges) ||
        migration_weights.size() != static_cast<uint64_t>(edges))
        return Error::value(format(
            "Blueprint.migration CSR: indptr ends at {} but dest_idx has {} and weights {} entries",
            {std::to_string(edges), std::to_string(migration_dest_idx.size()),
             std::to_string(migration_weights.size())}));
    for (int64_t d : migration_dest_idx) {
        // Every destination must name an existing deme, from 0 to n_demes-1; the test is done
        // unsigned after ruling out negatives.
        if (d < 0 || static_cast<uint64_t>(d) >= n_demes)
            return Error::value(format("Blueprint.migration_dest_idx: destination {} out of range for {} demes",
                                       {std::to_string(d), std::to_string(n_demes)}));
    }
    return {};
}

}  // namespace morva
