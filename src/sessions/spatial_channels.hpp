// Per-deme edits of a spatial session's ecology columns and of its genetics
// variant bank. Every write is checked whole before anything changes, so a
// rejected call leaves every deme, the bank and the variant ids as they were.
//
// Demes share bank entries, and the tick kernels keep what they derive from
// an offspring tensor for as long as its stamp stays; every genetics write
// here therefore goes through the stamped write paths of GeneticsTensors, and
// a deme is pointed at an existing equal entry instead of a copy of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/ecology.hpp"
#include "model/genetics.hpp"
#include "model/validation.hpp"
#include "sessions/spatial.hpp"

namespace morva::spatial {

// "deme out of range" unless `deme` is below both the number of variant ids
// and the ecology's deme count (construction does not make them agree).
Status check_deme(const SpatialSession& s, uint64_t deme);
// "deme {} out of range for {} ecology columns".
Status check_ecology_deme(const SpatialSession& s, uint64_t deme);

// The deme's bank entry; the deme is checked.
const GeneticsTensors& deme_genetics(const SpatialSession& s, uint64_t deme);

// The copy-on-write frame of a per-deme edit: `edit(E, G)` works on a
// one-deme copy E of the deme's ecology and a copy G of its variant. On
// success E is written back and the deme is pointed at the first entry equal
// to G; on failure nothing changes.
template <class Edit>
Status edit_deme(SpatialSession& s, uint64_t deme, Edit&& edit) {
    MORVA_TRY(check_deme(s, deme));
    EcologyParams one = s.ecology.single_deme(deme);
    GeneticsTensors genetics = deme_genetics(s, deme).clone();
    MORVA_TRY(edit(one, genetics));
    s.ecology.replace_deme(deme, one);
    s.place_genetics(deme, std::move(genetics));
    return {};
}

// Validated scalar writes into one deme.
Status apply_deme(SpatialSession& s, uint64_t deme, const ScalarWrites& writes);

// One scalar column value of one deme.
Result<double> deme_scalar(const SpatialSession& s, uint64_t deme, std::string_view name);

// A whole-tensor write into one deme: a genetics name into its variant
// (copy-on-write), any other name into its ecology block.
Status tensor_write_deme(SpatialSession& s, uint64_t deme, std::string_view name,
                         std::vector<double> values);

// Replaces the migration-rate column of all demes, [deme][sex][age]; the
// values themselves are not checked.
Status set_migration_rate(SpatialSession& s, std::span<const double> values);

// Appends a copy of the deme's variant, points the deme at it and returns its
// index.
Result<uint64_t> fork_variant(SpatialSession& s, uint64_t deme);

// The checks of a bank-entry refresh made before anything is read: the
// variant's index, then every name a genetics tensor.
Status check_variant_refresh(const SpatialSession& s, uint64_t variant_id,
                             const std::vector<std::string>& names);

}  // namespace morva::spatial
