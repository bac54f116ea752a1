/*
 * Implements the per-deme edits of a spatial session: range checks, scalar reads and writes made
 * on a one-deme copy of the ecology and then written back, whole-tensor writes routed either to
 * the ecology block or through the copy-on-write frame to the deme's genetics variant, replacement
 * of the migration-rate column, and forking a deme's variant into a new bank entry. Each check
 * runs before the session is touched, so an error return leaves it as it was.
 */
#include "sessions/spatial_channels.hpp"

#include "base/numeric.hpp"
#include "base/text.hpp"

namespace morva::spatial {

Status check_deme(const SpatialSession& s, uint64_t deme) {
    if (deme >= s.deme_variant_ids.size() || deme >= s.ecology.n_demes)
        return Error::value("deme out of range");
    return {};
}

Status check_ecology_deme(const SpatialSession& s, uint64_t deme) {
    // Only the ecology columns bound this check, for callers that write the ecology alone and
    // never the variant ids.
    if (deme < s.ecology.n_demes) return {};
    return Error::value(format("deme {} out of range for {} ecology columns",
                               {std::to_string(deme), std::to_string(s.ecology.n_demes)}));
}

const GeneticsTensors& deme_genetics(const SpatialSession& s, uint64_t deme) {
    // Both the deme and the id stored for it must be in range before the bank is indexed.
    MORVA_CHECK(deme < s.deme_variant_ids.size() && s.deme_variant_ids[deme] < s.tensor_bank.size(),
                "deme variant id outside the bank");
    return s.tensor_bank[s.deme_variant_ids[deme]];
}

Status apply_deme(SpatialSession& s, uint64_t deme, const ScalarWrites& writes) {
    MORVA_TRY(check_deme(s, deme));
    // The writes land on a one-deme copy first, so a write that apply rejects leaves the session's
    // column as it was; replace_deme runs only after every write passed.
    EcologyParams one = s.ecology.single_deme(deme);
    MORVA_TRY(one.apply(writes));
    s.ecology.replace_deme(deme, one);
    return {};
}

Result<double> deme_scalar(const SpatialSession& s, uint64_t deme, std::string_view name) {
    MORVA_TRY(check_deme(s, deme));
    return s.ecology.single_deme(deme).get_scalar(name);
}

Status tensor_write_deme(SpatialSession& s, uint64_t deme, std::string_view name,
                         std::vector<double> values) {
    const Blueprint& bp = s.blueprint;
    return edit_deme(s, deme, [&](EcologyParams& one, GeneticsTensors& g) {
        // Genetics names go into the cloned variant; after success edit_deme points the deme at
        // the first bank entry equal to it, which may be the entry it already used, so a write
        // that changes nothing forks nothing.
        if (is_genetics_tensor(name)) return g.tensor_write(bp, name, std::move(values));
        return one.tensor_write(bp.ages(), name, std::move(values));
    });
}

Status set_migration_rate(SpatialSession& s, std::span<const double> values) {
    // The expected length is n_demes · 2 · ages, ordered [deme][sex][age]: with 3 demes and 4 ages
    // that is 24 values.
    const uint64_t want = saturating_size({s.ecology.n_demes, 2, s.blueprint.ages()});
    if (values.size() != want)
        return Error::value(format("migration_rate must hold (n_demes, 2, n_ages) = {} values, got {}",
                                   {std::to_string(want), std::to_string(values.size())}));
    s.ecology.migration_rate.assign(values.begin(), values.end());
    return {};
}

Result<uint64_t> fork_variant(SpatialSession& s, uint64_t deme) {
    std::vector<uint64_t>& ids = s.deme_variant_ids;
    if (deme >= ids.size())
        return Error::value(format("deme {} out of range for {} variant ids",
                                   {std::to_string(deme), std::to_string(ids.size())}));
    // The copy keeps the source's stamp: its values, and so whatever the
    // kernels derived from them, are the same until it is written.
    GeneticsTensors copy = deme_genetics(s, deme).clone();
    // The clone is made before push_back because growing the bank can reallocate it and move the
    // entry deme_genetics referred to. With a bank of 3 entries the copy gets id 3.
    s.tensor_bank.push_back(std::move(copy));
    ids[deme] = s.tensor_bank.size() - 1;
    return ids[deme];
}

Status check_variant_refresh(const SpatialSession& s, uint64_t variant_id,
                             const std::vector<std::string>& names) {
    if (variant_id >= s.tensor_bank.size())
        return Error::value(format("variant_id {} out of range for a bank of {} entries",
                                   {std::to_string(variant_id), std::to_string(s.tensor_bank.size())}));
    for (const std::string& name : names) {
        if (is_genetics_tensor(name)) continue;
        // The list of allowed names is built only once a bad name is met; the KeyError names that
        // first bad name, and later names are not looked at.
        std::string expected = "[";
        for (std::string_view g : GENETICS_TENSOR_FIELDS) {
            if (expected.size() > 1) expected += ", ";
            expected += debug_quoted(g);
        }
        expected += "]";
        return Error::key(format("{} is not a genetics tensor (expected one of {})",
                                 {debug_quoted(name), expected}));
    }
    return {};
}

}  // namespace morva::spatial
