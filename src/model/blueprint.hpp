// The frame of one population model: dimensions, execution switches,
// genotype names, sex masks, initial state and the deme graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/numeric.hpp"

struct _object;  // PyObject, without pulling Python into pure code

namespace morva {

struct Blueprint {
    std::vector<int64_t> adult_ages;
    int64_t n_sexes = 0;  // observation dimension only: state sizes use 2 sexes
    int64_t n_ages = 0;
    int64_t n_ztypes = 0;
    int64_t n_gtypes = 0;
    int64_t n_glabs = 0;
    int64_t new_adult_age = 0;
    // Execution switches, rewritten by set_execution_flags.
    bool stochastic = false;
    bool continuous_sampling = false;
    bool fixed_egg_count = false;
    bool has_sex_chromosomes = false;
    bool discrete_generation = false;
    int64_t extreme_speed_mode = 0;  // execution switch
    std::vector<std::string> ztype_names;
    std::vector<std::string> gtype_names;
    std::vector<bool> female_only_by_sex_chrom;
    std::vector<bool> male_only_by_sex_chrom;
    std::vector<double> initial_individual_count;  // [sex][age][ztype]
    std::vector<double> initial_sperm_storage;     // [age][female ztype][stored ztype], or empty
    uint64_t n_demes = 0;  // read signed, kept bit for bit
    std::vector<int64_t> migration_indptr;
    std::vector<int64_t> migration_dest_idx;
    std::vector<double> migration_weights;

    // Reads the 23 attributes in declared order; the first failing read's
    // Python exception is left set (Error::python()).
    static Result<Blueprint> from_python(_object* obj);

    // Sizes and deme graph; ValueError with the first violation.
    Status validate() const;

    // Dimensions as unsigned sizes: a negative dimension becomes a huge one
    // that matches no real length.
    uint64_t ages() const { return static_cast<uint64_t>(n_ages); }
    uint64_t ztypes() const { return static_cast<uint64_t>(n_ztypes); }
    uint64_t gtypes() const { return static_cast<uint64_t>(n_gtypes); }
    // 2·A·Z and A·Z·Z, saturating instead of wrapping.
    uint64_t counts_len() const { return saturating_size({2, ages(), ztypes()}); }
    uint64_t sperm_len() const { return saturating_size({ages(), ztypes(), ztypes()}); }
};

}  // namespace morva
