// Ecology parameters of every deme as columns, and the channels that read,
// write, refresh and snapshot them by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"
#include "model/blueprint.hpp"
#include "model/custom_fields.hpp"
#include "model/genetics.hpp"
#include "model/validation.hpp"

struct _object;

namespace morva {

// A writable reference to one scalar cell of one deme: a float cell, or the
// integer growth_mode cell (written by truncation, saturating, NaN as 0).
class ScalarRef {
public:
    explicit ScalarRef(double* cell) : f_(cell) {}
    explicit ScalarRef(int64_t* cell) : i_(cell) {}
    bool is_integer() const { return i_ != nullptr; }
    double get() const { return f_ ? *f_ : static_cast<double>(*i_); }
    void set(double v) const {
        if (f_) *f_ = v;
        else *i_ = saturating_i64(v);
    }

private:
    double* f_ = nullptr;
    int64_t* i_ = nullptr;
};

// Checkpoint form of a table's ecology: deme 0's seven scalars (growth_mode
// as a float) and the seven whole tensor columns, in table order.
struct EcologySnapshotWords {
    std::vector<double> scalars;
    std::vector<std::vector<double>> tensors;
};

// What a refresh read from Python, in name order, before anything is checked
// against the table or written.
struct StagedFields {
    std::vector<std::pair<std::string, double>> scalars;
    std::vector<std::pair<std::string, std::vector<double>>> tensors;   // ecology
    std::vector<std::pair<std::string, std::vector<double>>> genetics;
    std::optional<CustomSlotMap> custom_slots;
};

struct EcologyParams {
    // One entry per deme; the first five are the hook scalars 0..4.
    std::vector<double> carrying_capacity;
    std::vector<double> eggs_per_female;
    std::vector<double> sex_ratio;
    std::vector<double> sperm_displacement_rate;
    std::vector<double> low_density_growth_rate;
    std::vector<int64_t> growth_mode;
    std::vector<double> external_expected_eggs;  // -1.0: not set
    // One block per deme, in deme order.
    std::vector<double> survival_rates;            // 2·A per deme, [sex][age]
    std::vector<double> mating_rates;              // 2·A
    std::vector<double> reproduction_rates;        // A
    std::vector<double> fertility;                 // A
    std::vector<double> competition_weights;       // A
    std::vector<double> equilibrium_distribution;  // 2·A, or empty when no deme declares one
    std::vector<bool> equilibrium_declared;        // one flag per deme
    std::vector<double> migration_rate;            // 2·A, or empty when not declared
    std::vector<CustomSlotMap> custom_slots;       // one map per deme
    uint64_t n_demes = 0;

    // ---- construction and structure -----------------------------------------

    // A one-deme table from the parameter object's attributes; reads only.
    static Result<EcologyParams> from_python(_object* params);
    Status validate(uint64_t n_ages) const;
    // 2·A or A; KeyError "unknown params field {:?}" for any other name.
    static Result<uint64_t> per_deme_len(uint64_t n_ages, std::string_view name);
    // "ecology column {}: expected {} entries, got {}".
    static Status expect_column_len(std::string_view name, uint64_t expected, uint64_t actual);

    // Checks the deme first, then routes the name.
    Result<ScalarRef> scalar_ref(std::string_view name, uint64_t deme);
    // Hook scalar `id` of `deme` (id > 4 reads low_density_growth_rate); 0.0
    // past the column. Never fails.
    double eco_value(size_t id, uint64_t deme) const;
    // Unchecked write of hook scalar `id` (0..4); a deme past the column is ignored.
    void set_eco_value(size_t id, uint64_t deme, double value);

    // A new one-deme table cut out of deme `deme` (< n_demes).
    EcologyParams single_deme(uint64_t deme) const;
    // The same written over `out`, whose storage is reused.
    void single_deme_into(uint64_t deme, EcologyParams& out) const;
    // Writes a one-deme table back into deme `deme`.
    void replace_deme(uint64_t deme, const EcologyParams& src);

    EcologyParams clone() const { return *this; }

    // ---- read and write channels ---------------------------------------------

    Result<double> get_scalar(std::string_view name) const;
    // The whole column (all demes), for the caller to copy.
    Result<std::span<const double>> get_tensor(std::string_view name) const;
    // Replaces one whole ecology tensor column, all or nothing.
    Status tensor_write(uint64_t n_ages, std::string_view name, std::vector<double> values);
    // Batch write of scalars into deme 0, all or nothing.
    Status apply(const ScalarWrites& writes);

    // The restore forms: a restore takes back what construction took, so
    // they check what construction checks (sizes, a low_density_growth_rate
    // finite and at least 1.0, and a growth_mode word that is a whole
    // number of the integer column's range) and no value bounds; the next
    // hook commit and the stages check the values as they do after
    // construction. restore_tensor installs the column whole, so an empty
    // migration_rate empties it even when it holds values.
    Status restore_scalar(std::string_view name, double value);
    Status restore_tensor(uint64_t n_ages, std::string_view name, std::vector<double> values);

    Result<EcologySnapshotWords> ecology_snapshot_words() const;
    // Restores the leading words (at most seven of each) on a copy, then
    // installs the copy; an error leaves the table unchanged.
    Status ecology_restore_words(uint64_t n_ages, std::span<const double> scalars,
                                 std::span<const std::vector<double>> tensors);

    // Refresh of named fields of one deme from a Python object: everything is
    // read (pull_fields), then checked and written (commit_fields).
    Status pull_fields(const Blueprint& bp, uint64_t deme, const std::vector<std::string>& names,
                       _object* source, GeneticsTensors* genetics);
    Status commit_fields(const Blueprint& bp, uint64_t deme, StagedFields staged,
                         GeneticsTensors* genetics);

    // Column by name; nullptr for a name that is not an ecology tensor.
    std::vector<double>* tensor_column(std::string_view name);
    const std::vector<double>* tensor_column(std::string_view name) const;

private:
    Status write_tensor(uint64_t n_ages, std::string_view name, std::vector<double> values,
                        bool restoring);
};

}  // namespace morva
