#include "sessions/spatial_channels.hpp"

#include "model/numeric.hpp"
#include "model/text.hpp"

namespace morva::spatial {

Status check_deme(uint64_t deme, size_t n_variant_ids, const EcologyParams& ecology) {
    if (deme >= n_variant_ids || deme >= ecology.n_demes) return Error::value("deme out of range");
    return {};
}

Status check_ecology_deme(uint64_t deme, const EcologyParams& ecology) {
    if (deme < ecology.n_demes) return {};
    return Error::value(format("deme {} out of range for {} ecology columns",
                               {std::to_string(deme), std::to_string(ecology.n_demes)}));
}

uint64_t place_variant(std::vector<GeneticsTensors>& bank, GeneticsTensors genetics) {
    for (size_t k = 0; k < bank.size(); ++k)
        if (bank[k] == genetics) return k;
    bank.push_back(std::move(genetics));
    return bank.size() - 1;
}

Status apply_deme(EcologyParams& ecology, size_t n_variant_ids, uint64_t deme,
                  const ScalarWrites& writes) {
    MORVA_TRY(check_deme(deme, n_variant_ids, ecology));
    EcologyParams one = ecology.single_deme(deme);
    MORVA_TRY(one.apply(writes));
    ecology.replace_deme(deme, one);
    return {};
}

Result<double> deme_scalar(const EcologyParams& ecology, size_t n_variant_ids, uint64_t deme,
                           std::string_view name) {
    MORVA_TRY(check_deme(deme, n_variant_ids, ecology));
    return ecology.single_deme(deme).get_scalar(name);
}

Status tensor_write_deme(const Blueprint& bp, EcologyParams& ecology,
                         std::vector<GeneticsTensors>& bank, std::vector<uint64_t>& variant_ids,
                         uint64_t deme, std::string_view name, std::vector<double> values) {
    return edit_deme(ecology, bank, variant_ids, deme, [&](EcologyParams& one, GeneticsTensors& g) {
        if (is_genetics_tensor(name)) return g.tensor_write(bp, name, std::move(values));
        return one.tensor_write(bp.ages(), name, std::move(values));
    });
}

Status set_migration_rate(EcologyParams& ecology, uint64_t n_ages, std::span<const double> values) {
    const uint64_t want = saturating_size({ecology.n_demes, 2, n_ages});
    if (values.size() != want)
        return Error::value(format("migration_rate must hold (n_demes, 2, n_ages) = {} values, got {}",
                                   {std::to_string(want), std::to_string(values.size())}));
    ecology.migration_rate.assign(values.begin(), values.end());
    return {};
}

Result<uint64_t> fork_variant(std::vector<GeneticsTensors>& bank, std::vector<uint64_t>& variant_ids,
                              uint64_t deme) {
    if (deme >= variant_ids.size())
        return Error::value(format("deme {} out of range for {} variant ids",
                                   {std::to_string(deme), std::to_string(variant_ids.size())}));
    MORVA_CHECK(variant_ids[deme] < bank.size(), "deme variant id outside the bank");
    // The copy keeps the source's stamp: its values, and so whatever the
    // kernels derived from them, are the same until it is written.
    bank.push_back(bank[variant_ids[deme]].clone());
    variant_ids[deme] = bank.size() - 1;
    return variant_ids[deme];
}

Status check_variant_refresh(size_t bank_size, uint64_t variant_id, const std::vector<std::string>& names) {
    if (variant_id >= bank_size)
        return Error::value(format("variant_id {} out of range for a bank of {} entries",
                                   {std::to_string(variant_id), std::to_string(bank_size)}));
    for (const std::string& name : names) {
        if (is_genetics_tensor(name)) continue;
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
