/*
 * Keeps the ecology parameters of every deme as columns. Scalar columns hold one entry per deme.
 * Tensor columns hold n_demes equal blocks, alongside per-deme equilibrium declaration flags and
 * custom slots. Names are resolved to columns by string lookups shared by the const and mutable
 * paths. Writes are checked before any state changes: apply stages every scalar first,
 * ecology_restore_words works on a clone, and commit_fields checks a whole staging before writing
 * any of it. single_deme_into cuts one deme out into a one-deme table, and replace_deme puts such
 * a table back.
 */
#include "model/ecology.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/text.hpp"

namespace morva {
namespace {

constexpr std::string_view kEquilibrium = "equilibrium_distribution";
constexpr std::string_view kMigration = "migration_rate";

// KeyError for a name that no lookup here recognises.
Error unknown_field(std::string_view name) {
    return Error::key(format("unknown params field {}", {debug_quoted(name)}));
}

Error deme_out_of_range(uint64_t deme, uint64_t n_demes) {
    return Error::value(format("deme {} out of range for {} ecology columns",
                               {std::to_string(deme), std::to_string(n_demes)}));
}

Error tensor_length_error(std::string_view name, uint64_t expected, size_t got) {
    return Error::value(format("Params.{}: expected {} elements, got {}",
                               {name, std::to_string(expected), std::to_string(got)}));
}

Error low_density_error() {
    return Error::value("low_density_growth_rate must be finite and at least 1.0");
}

bool low_density_ok(double v) { return std::isfinite(v) && v >= 1.0; }

// A column that may stay empty while no deme declares it.
bool optional_column(std::string_view name) { return name == kEquilibrium || name == kMigration; }

// The column pointer is const when e is const, so one lookup serves both the mutable and the const
// paths. Any other name gives null, including growth_mode, whose column is not a double vector and
// is handled separately by the callers.
template <class E>
auto* float_scalar(E& e, std::string_view name) {
    using Col = std::conditional_t<std::is_const_v<E>, const std::vector<double>, std::vector<double>>;
    Col* col = nullptr;
    if (name == "carrying_capacity") col = &e.carrying_capacity;
    else if (name == "eggs_per_female") col = &e.eggs_per_female;
    else if (name == "sex_ratio") col = &e.sex_ratio;
    else if (name == "sperm_displacement_rate") col = &e.sperm_displacement_rate;
    else if (name == "low_density_growth_rate") col = &e.low_density_growth_rate;
    else if (name == "external_expected_eggs") col = &e.external_expected_eggs;
    return col;
}

// The same const-following lookup over the seven tensor columns. An unknown name gives null, which
// callers either test or rule out beforehand with per_deme_len.
template <class E>
auto* tensor_at(E& e, std::string_view name) {
    using Col = std::conditional_t<std::is_const_v<E>, const std::vector<double>, std::vector<double>>;
    Col* col = nullptr;
    if (name == "survival_rates") col = &e.survival_rates;
    else if (name == "mating_rates") col = &e.mating_rates;
    else if (name == "reproduction_rates") col = &e.reproduction_rates;
    else if (name == "fertility") col = &e.fertility;
    else if (name == "competition_weights") col = &e.competition_weights;
    else if (name == kEquilibrium) col = &e.equilibrium_distribution;
    else if (name == kMigration) col = &e.migration_rate;
    return col;
}

// The hook scalar columns by parameter id.
template <class E>
auto& hook_column(E& e, size_t id) {
    // Ids 0 to 3 select their columns; every other id falls through to low_density_growth_rate.
    switch (id) {
        case 0: return e.carrying_capacity;
        case 1: return e.eggs_per_female;
        case 2: return e.sex_ratio;
        case 3: return e.sperm_displacement_rate;
        default: return e.low_density_growth_rate;
    }
}

bool any_set(const std::vector<bool>& flags) {
    return std::find(flags.begin(), flags.end(), true) != flags.end();
}

// Copies `src` into block `deme` of `col`, blocks of src.size() entries.
void write_block(std::vector<double>& col, uint64_t deme, const std::vector<double>& src) {
    // The block starts at deme times the block length. The check refuses a start that overflows or
    // a block that runs past the column's end: deme 2 with 4-entry blocks writes entries 8 to 11
    // and needs a column of at least 12.
    const std::optional<uint64_t> start = checked_mul({deme, src.size()});
    MORVA_CHECK(start && *start <= col.size() && src.size() <= col.size() - *start,
                "ecology block outside its column");
    std::copy(src.begin(), src.end(), col.begin() + static_cast<ptrdiff_t>(*start));
}

}  // namespace

// ---- construction and structure ------------------------------------------------

Result<uint64_t> EcologyParams::per_deme_len(uint64_t n_ages, std::string_view name) {
    // These four columns hold two sexes per age, 2·A entries per deme; the other three hold A
    // entries per deme. With 3 ages, survival_rates takes 6 entries per deme and fertility takes
    // 3.
    if (name == "survival_rates" || name == "mating_rates" || name == kEquilibrium || name == kMigration)
        return saturating_size({2, n_ages});
    if (name == "reproduction_rates" || name == "fertility" || name == "competition_weights")
        return n_ages;
    return unknown_field(name);
}

Status EcologyParams::expect_column_len(std::string_view name, uint64_t expected, uint64_t actual) {
    if (expected == actual) return {};
    return Error::value(format("ecology column {}: expected {} entries, got {}",
                               {name, std::to_string(expected), std::to_string(actual)}));
}

Status EcologyParams::validate(uint64_t n_ages) const {
    // There must be one flag per deme, and a declared deme needs a non-empty distribution column.
    if (equilibrium_declared.size() != n_demes ||
        (equilibrium_distribution.empty() && any_set(equilibrium_declared)))
        return Error::value("equilibrium declaration presence does not match its columns");
    if (custom_slots.size() != n_demes)
        return Error::value("custom-slot column must have one entry per deme");
    for (std::string_view name : ECOLOGY_SCALAR_FIELDS) {
        // growth_mode is measured directly because float_scalar does not cover it; every other
        // scalar name goes through the lookup.
        const size_t len = name == "growth_mode" ? growth_mode.size() : float_scalar(*this, name)->size();
        if (len != n_demes)
            return Error::value(format("Params.{}: expected {} column entries, got {}",
                                       {name, std::to_string(n_demes), std::to_string(len)}));
    }
    // Every deme's low-density growth rate must be finite and at least 1.0, whichever deme holds
    // it.
    if (!std::all_of(low_density_growth_rate.begin(), low_density_growth_rate.end(), low_density_ok))
        return low_density_error();
    for (std::string_view name : ECOLOGY_TENSOR_FIELDS) {
        const std::vector<double>& col = *tensor_column(name);
        // The expected size is the per-deme length times n_demes, saturated. With 3 ages and 4
        // demes, survival_rates wants 2·3·4 = 24 entries.
        const uint64_t want = saturating_size({per_deme_len(n_ages, name).value(), n_demes});
        // Only the equilibrium and migration columns may instead be left empty.
        if (col.size() != want && !(col.empty() && optional_column(name)))
            return tensor_length_error(name, want, col.size());
    }
    return {};
}

std::vector<double>* EcologyParams::tensor_column(std::string_view name) { return tensor_at(*this, name); }
const std::vector<double>* EcologyParams::tensor_column(std::string_view name) const {
    return tensor_at(*this, name);
}

Result<ScalarRef> EcologyParams::scalar_ref(std::string_view name, uint64_t deme) {
    // The deme is checked first, so a name at an out-of-range deme reports the deme rather than
    // the name.
    if (deme >= n_demes) return deme_out_of_range(deme, n_demes);
    if (std::vector<double>* col = float_scalar(*this, name)) {
        MORVA_CHECK(deme < col->size(), "scalar column shorter than n_demes");
        return ScalarRef(&(*col)[deme]);
    }
    if (name == "growth_mode") {
        MORVA_CHECK(deme < growth_mode.size(), "scalar column shorter than n_demes");
        return ScalarRef(&growth_mode[deme]);
    }
    // Tensor names get a message pointing to tensor_write instead of the unknown-field KeyError.
    if (is_ecology_tensor(name) || is_genetics_tensor(name))
        return Error::value(format("{} is a tensor field; use tensor_write", {debug_quoted(name)}));
    return unknown_field(name);
}

double EcologyParams::eco_value(size_t id, uint64_t deme) const {
    const std::vector<double>& col = hook_column(*this, id);
    // A deme outside the column reads as 0.0 instead of failing.
    return deme < col.size() ? col[deme] : 0.0;
}

void EcologyParams::set_eco_value(size_t id, uint64_t deme, double value) {
    std::vector<double>& col = hook_column(*this, id);
    // A deme outside the column is ignored without an error.
    if (deme < col.size()) col[deme] = value;
}

EcologyParams EcologyParams::single_deme(uint64_t deme) const {
    EcologyParams out;
    single_deme_into(deme, out);
    return out;
}

void EcologyParams::single_deme_into(uint64_t deme, EcologyParams& out) const {
    // Precondition: deme must lie within n_demes, the flag column and the custom-slot column.
    MORVA_CHECK(deme < n_demes && deme < equilibrium_declared.size() && deme < custom_slots.size(),
                "single_deme of a deme outside the table");
    auto cell = [&](const auto& col, auto& to) {
        MORVA_CHECK(deme < col.size(), "scalar column shorter than n_demes");
        to.assign(1, col[deme]);
    };
    // Block `deme` of a column holding n_demes blocks of equal size.
    auto block = [&](const std::vector<double>& col, std::vector<double>& to) {
        // An empty column, meaning an undeclared optional one, gives an empty block in the copy.
        if (col.empty()) return to.clear();
        // The block length is the column size divided by n_demes. For 24 entries over 4 demes the
        // blocks hold 6 entries, and deme 2 takes entries 12 to 17.
        const uint64_t len = col.size() / n_demes;
        const uint64_t start = deme * len;  // deme < n_demes, so within col.size()
        to.assign(col.begin() + static_cast<ptrdiff_t>(start), col.begin() + static_cast<ptrdiff_t>(start + len));
    };
    cell(carrying_capacity, out.carrying_capacity);
    cell(eggs_per_female, out.eggs_per_female);
    cell(sex_ratio, out.sex_ratio);
    cell(sperm_displacement_rate, out.sperm_displacement_rate);
    cell(low_density_growth_rate, out.low_density_growth_rate);
    cell(growth_mode, out.growth_mode);
    cell(external_expected_eggs, out.external_expected_eggs);
    block(survival_rates, out.survival_rates);
    block(mating_rates, out.mating_rates);
    block(reproduction_rates, out.reproduction_rates);
    block(fertility, out.fertility);
    block(competition_weights, out.competition_weights);
    const bool declared = equilibrium_declared[deme];
    out.equilibrium_declared.assign(1, declared);
    // An undeclared deme shows no distribution, even where its old block
    // still sits in a column other demes declare.
    if (declared) block(equilibrium_distribution, out.equilibrium_distribution);
    else out.equilibrium_distribution.clear();
    // The migration block is copied whenever the column exists, and an empty column stays empty in
    // the copy.
    block(migration_rate, out.migration_rate);
    out.custom_slots.resize(1);
    out.custom_slots[0] = custom_slots[deme];
    // The copy is a one-deme table, which replace_deme accepts back.
    out.n_demes = 1;
}

void EcologyParams::replace_deme(uint64_t deme, const EcologyParams& src) {
    // src must be a one-deme table, as single_deme_into produces, with exactly one flag, one slot
    // and one entry per scalar column.
    MORVA_CHECK(src.n_demes == 1 && deme < n_demes && deme < equilibrium_declared.size() &&
                    deme < custom_slots.size() && src.equilibrium_declared.size() == 1 &&
                    src.custom_slots.size() == 1,
                "replace_deme outside its contract");
    auto put = [&](auto& col, const auto& one) {
        MORVA_CHECK(one.size() == 1 && deme < col.size(), "replace_deme outside its contract");
        col[deme] = one[0];
    };
    put(carrying_capacity, src.carrying_capacity);
    put(eggs_per_female, src.eggs_per_female);
    put(sex_ratio, src.sex_ratio);
    put(sperm_displacement_rate, src.sperm_displacement_rate);
    put(low_density_growth_rate, src.low_density_growth_rate);
    put(growth_mode, src.growth_mode);
    put(external_expected_eggs, src.external_expected_eggs);
    // write_block checks that each block fits its column, so a block of the wrong length for this
    // table stops here.
    write_block(survival_rates, deme, src.survival_rates);
    write_block(mating_rates, deme, src.mating_rates);
    write_block(reproduction_rates, deme, src.reproduction_rates);
    write_block(fertility, deme, src.fertility);
    write_block(competition_weights, deme, src.competition_weights);

    const bool declared = src.equilibrium_declared[0];
    equilibrium_declared[deme] = declared;
    if (declared) {
        MORVA_CHECK(!src.equilibrium_distribution.empty(), "declared deme without a distribution");
        // The first declaration into an empty column creates it at full size, with zeros for every
        // other deme. For 3 demes and 6-entry blocks that is 18 zeros, and this deme's block then
        // overwrites its six.
        if (equilibrium_distribution.empty()) {
            auto n = checked_mul({n_demes, src.equilibrium_distribution.size()});
            MORVA_CHECK(n.has_value(), "equilibrium column size overflows");
            equilibrium_distribution.assign(*n, 0.0);
        }
        write_block(equilibrium_distribution, deme, src.equilibrium_distribution);
    }
    // Once no deme is declared, the column is dropped. validate accepts an empty distribution only
    // in that case.
    if (!any_set(equilibrium_declared)) equilibrium_distribution.clear();

    // An empty source block leaves the migration column as it is; a non-empty one creates the
    // column first if needed, the same way as the equilibrium column above.
    if (!src.migration_rate.empty()) {
        if (migration_rate.empty()) {
            auto n = checked_mul({n_demes, src.migration_rate.size()});
            MORVA_CHECK(n.has_value(), "migration column size overflows");
            migration_rate.assign(*n, 0.0);
        }
        write_block(migration_rate, deme, src.migration_rate);
    }
    custom_slots[deme] = src.custom_slots[0];
}

// ---- read and write channels -------------------------------------------------

Result<double> EcologyParams::get_scalar(std::string_view name) const {
    if (const std::vector<double>* col = float_scalar(*this, name)) {
        // Only deme 0's value is read; an empty column means the table has no demes.
        if (col->empty()) return Error::value("params column is empty (n_demes == 0)");
        return (*col)[0];
    }
    if (name == "growth_mode") {
        if (growth_mode.empty()) return Error::value("params column is empty (n_demes == 0)");
        // growth_mode is stored as an integer and is returned converted to double.
        return static_cast<double>(growth_mode[0]);
    }
    return Error::key(format("unknown or non-scalar params field {}", {debug_quoted(name)}));
}

Result<std::span<const double>> EcologyParams::get_tensor(std::string_view name) const {
    if (is_genetics_tensor(name))
        return Error::key(format("{} is a genetics tensor; read it from the session genetics bank",
                                 {debug_quoted(name)}));
    if (const std::vector<double>* col = tensor_column(name)) return std::span<const double>(*col);
    return Error::key(format("unknown or non-tensor params field {}", {debug_quoted(name)}));
}

Status EcologyParams::write_tensor(uint64_t n_ages, std::string_view name, std::vector<double> values,
                                   bool restoring) {
    // Only plain writes check the values; restores skip this check.
    if (!restoring) MORVA_TRY(validate_tensor_values(name, values));
    if (is_genetics_tensor(name))
        return Error::key(format("{} is a genetics tensor; route it to the session genetics bank",
                                 {debug_quoted(name)}));
    // per_deme_len rejects an unknown name before tensor_column is dereferenced.
    Result<uint64_t> per_deme = per_deme_len(n_ages, name);
    if (!per_deme) return per_deme.error();
    std::vector<double>& col = *tensor_column(name);
    const uint64_t want = saturating_size({*per_deme, n_demes});
    // Three cases are accepted. A full-size column is always accepted. An empty equilibrium column
    // is accepted and undeclares every deme. An empty migration column is accepted only when
    // restoring or when the column is already empty, so a plain write cannot empty a filled
    // migration column.
    const bool accepted =
        values.size() == want || (values.empty() && name == kEquilibrium) ||
        (values.empty() && name == kMigration && (restoring || col.empty()));
    if (!accepted) return tensor_length_error(name, want, values.size());
    col = std::move(values);
    // An empty distribution is an undeclared one, whatever the extent.
    if (name == kEquilibrium) equilibrium_declared.assign(equilibrium_declared.size(), !col.empty());
    return {};
}

Status EcologyParams::tensor_write(uint64_t n_ages, std::string_view name, std::vector<double> values) {
    return write_tensor(n_ages, name, std::move(values), false);
}

Status EcologyParams::restore_tensor(uint64_t n_ages, std::string_view name, std::vector<double> values) {
    return write_tensor(n_ages, name, std::move(values), true);
}

Status EcologyParams::apply(const ScalarWrites& writes) {
    // Every write is resolved at deme 0 and validated before anything is set, so one bad entry
    // leaves the whole table unchanged.
    std::vector<std::pair<ScalarRef, double>> staged;
    staged.reserve(writes.size());
    std::optional<double> low_density;
    for (const auto& [name, value] : writes) {
        Result<ScalarRef> cell = scalar_ref(name, 0);
        if (!cell) return cell.error();
        MORVA_TRY(validate_scalar_value(name, value));
        if (name == "low_density_growth_rate") low_density = value;
        staged.emplace_back(*cell, value);
    }
    // The rate checked is the newly written one if there is one, otherwise the current value. With
    // no demes there is no current value, and the call fails.
    if (!low_density) {
        if (low_density_growth_rate.empty()) return deme_out_of_range(0, n_demes);
        low_density = low_density_growth_rate[0];
    }
    if (!low_density_ok(*low_density)) return low_density_error();
    // Each staged ScalarRef is set to the value checked above.
    for (const auto& [cell, value] : staged) cell.set(value);
    return {};
}

Status EcologyParams::restore_scalar(std::string_view name, double value) {
    Result<ScalarRef> cell = scalar_ref(name, 0);
    if (!cell) return cell.error();
    // This check runs even on restore, so a restored table always keeps a rate that validate
    // accepts.
    if (name == "low_density_growth_rate" && !low_density_ok(value)) return low_density_error();
    // The word of an integer cell is its value as a float: whole, and within
    // [-2^63, 2^63] (the float that INT64_MAX rounds to saturates back).
    if (cell->is_integer() && !(std::trunc(value) == value && std::fabs(value) <= 0x1p63))
        return Error::value(format("Invalid value for {}: {}", {name, fmt_f64(value)}));
    cell->set(value);
    return {};
}

Result<EcologySnapshotWords> EcologyParams::ecology_snapshot_words() const {
    EcologySnapshotWords w;
    // Scalars are read at deme 0 and tensor columns are copied whole, in the order of the field
    // lists; ecology_restore_words matches them back by that order.
    for (std::string_view name : ECOLOGY_SCALAR_FIELDS) {
        Result<double> v = get_scalar(name);
        if (!v) return v.error();
        w.scalars.push_back(*v);
    }
    for (std::string_view name : ECOLOGY_TENSOR_FIELDS) w.tensors.push_back(*tensor_column(name));
    return w;
}

Status EcologyParams::ecology_restore_words(uint64_t n_ages, std::span<const double> scalars,
                                            std::span<const std::vector<double>> tensors) {
    // The words are applied to a clone that replaces this table only after every word succeeds.
    // Words beyond the field lists are ignored, and fields without a word keep their values.
    EcologyParams copy = clone();
    for (size_t i = 0; i < std::min(scalars.size(), ECOLOGY_SCALAR_FIELDS.size()); ++i)
        MORVA_TRY(copy.restore_scalar(ECOLOGY_SCALAR_FIELDS[i], scalars[i]));
    for (size_t j = 0; j < std::min(tensors.size(), ECOLOGY_TENSOR_FIELDS.size()); ++j)
        MORVA_TRY(copy.restore_tensor(n_ages, ECOLOGY_TENSOR_FIELDS[j], tensors[j]));
    *this = std::move(copy);
    return {};
}

// ---- refresh -----------------------------------------------------------------

Status EcologyParams::commit_fields(const Blueprint& bp, uint64_t deme, StagedFields staged,
                                    GeneticsTensors* genetics) {
    const uint64_t n_ages = bp.ages();

    // Sizes as the reader checked them; a staging built elsewhere gets the
    // same checks.
    for (const auto& [name, value] : staged.scalars) {
        // scalar_ref rejects unknown or tensor names and an out-of-range deme before anything is
        // written.
        Result<ScalarRef> cell = scalar_ref(name, deme);
        if (!cell) return cell.error();
    }
    for (const auto& [name, values] : staged.tensors) {
        Result<uint64_t> e = per_deme_len(n_ages, name);
        if (!e) return e.error();
        // Each staged tensor is one deme's block: with 3 ages, survival_rates needs 6 entries and
        // fertility 3. Only the two optional columns may be empty.
        if (values.size() != *e && !(values.empty() && optional_column(name)))
            return tensor_length_error(name, *e, values.size());
    }
    // Genetics tensors need a genetics bank. Without one, the first staged genetics name is
    // refused.
    if (!staged.genetics.empty() && !genetics)
        return Error::key(format("{} is a genetics tensor; this channel carries ecology only",
                                 {debug_quoted(staged.genetics.front().first)}));
    for (const auto& [name, values] : staged.genetics) {
        Result<uint64_t> want = GeneticsTensors::expected_len(bp, name);
        if (!want) return want.error();
        if (values.size() != *want)
            return Error::value(format("genetics {}: expected {} elements, got {}",
                                       {name, std::to_string(*want), std::to_string(values.size())}));
    }
    // Tensors and custom slots index the deme directly, so they check it here; staged scalars were
    // checked through scalar_ref.
    if ((!staged.tensors.empty() || staged.custom_slots) && deme >= n_demes)
        return deme_out_of_range(deme, n_demes);
    MORVA_CHECK(staged.tensors.empty() || deme < equilibrium_declared.size(), "flag column shorter than n_demes");
    MORVA_CHECK(!staged.custom_slots || deme < custom_slots.size(), "custom-slot column shorter than n_demes");

    for (const auto& [name, value] : staged.scalars) MORVA_TRY(validate_scalar_value(name, value));
    for (const auto& [name, values] : staged.tensors) MORVA_TRY(validate_tensor_values(name, values));
    for (const auto& [name, values] : staged.genetics) MORVA_TRY(validate_tensor_values(name, values));

    // A per-deme block needs a declared column. Each write is checked against
    // the column as the earlier writes of this call leave it: an empty
    // distribution may undeclare the column before a later block arrives.
    {
        // Replays the tensor writes on column lengths and flags only, so each write is judged
        // against the column as the earlier writes of this call leave it.
        std::vector<std::pair<std::string_view, size_t>> lens;  // column lengths as left so far
        auto len_of = [&](std::string_view name) -> size_t& {
            for (auto& [n, len] : lens)
                if (n == name) return len;
            return lens.emplace_back(name, tensor_column(name)->size()).second;
        };
        std::vector<bool> flags = equilibrium_declared;
        for (const auto& [name, values] : staged.tensors) {
            const bool eq = name == kEquilibrium;
            size_t& len = len_of(name);
            if (values.empty()) {
                if (eq) {
                    // Emptying the last declared deme's distribution drops the column, so a later
                    // equilibrium block in this call meets an empty column.
                    flags[deme] = false;
                    if (!any_set(flags)) len = 0;
                }
                continue;
            }
            const uint64_t full = saturating_size({per_deme_len(n_ages, name).value(), n_demes});
            // A block fits a full-size column. It also fits an empty column in a one-deme table,
            // where the block becomes the whole column. An undeclared column in a table of several
            // demes cannot take one deme's block.
            if (len != full) {
                if (n_demes != 1 || len != 0)
                    return Error::value(format(
                        "Params.{}: column holds {} elements, expected {}; cannot write one deme of an "
                        "undeclared column — declare {} at build time to enable per-deme writes",
                        {name, std::to_string(len), std::to_string(full), name}));
                // Later writes of the same name in this call see the column as full.
                len = full;
            }
            // A written block declares this deme's distribution.
            if (eq) flags[deme] = true;
        }
    }

    // Everything passed: write.
    for (const auto& [name, value] : staged.scalars) scalar_ref(name, deme).value().set(value);
    // The writes follow the replay above, so each block goes into a full column or fills the empty
    // column of a one-deme table.
    for (auto& [name, values] : staged.tensors) {
        std::vector<double>& col = *tensor_column(name);
        const uint64_t full = saturating_size({per_deme_len(n_ages, name).value(), n_demes});
        if (values.empty()) {
            if (name == kEquilibrium) {
                equilibrium_declared[deme] = false;
                // As in the replay, the column is dropped once no deme remains declared.
                if (!any_set(equilibrium_declared)) col.clear();
            }
            continue;
        }
        if (col.size() == full) write_block(col, deme, values);
        else if (n_demes == 1 && col.empty()) col = std::move(values);
        else MORVA_FAULT("per-deme write into a column of the wrong length");
        if (name == kEquilibrium) equilibrium_declared[deme] = true;
    }
    for (auto& [name, values] : staged.genetics) {
        Status s = genetics->tensor_write(bp, name, std::move(values));
        // Genetics sizes and values were checked above, so a failed write here is treated as an
        // internal check failure rather than a user error.
        MORVA_CHECK(s.ok(), "checked genetics write failed");
    }
    // Custom slots are installed last, once every other write is done.
    if (staged.custom_slots) custom_slots[deme] = std::move(*staged.custom_slots);
    return {};
}

}  // namespace morva
