// Blueprint::from_python: the blueprint object read by attribute.
#include "model/blueprint.hpp"
#include "model/python.hpp"

namespace morva {

// Attributes are read one after another. The && chain stops at the first failing read, so later
// fields keep their defaults and the partly filled b is dropped.
Result<Blueprint> Blueprint::from_python(PyObject* obj) {
    Blueprint b;
    // n_demes arrives as a signed integer, so it goes through this local and is stored into the
    // unsigned field only once every read has succeeded.
    int64_t n_demes_signed = 0;
    const bool ok = extract_i64_vec(obj, "adult_ages", b.adult_ages) &&
                    extract_i64(obj, "n_sexes", b.n_sexes) &&
                    extract_i64(obj, "n_ages", b.n_ages) &&
                    extract_i64(obj, "n_ztypes", b.n_ztypes) &&
                    extract_i64(obj, "n_gtypes", b.n_gtypes) &&
                    extract_i64(obj, "n_glabs", b.n_glabs) &&
                    extract_i64(obj, "new_adult_age", b.new_adult_age) &&
                    extract_bool(obj, "stochastic", b.stochastic) &&
                    extract_bool(obj, "continuous_sampling", b.continuous_sampling) &&
                    extract_bool(obj, "fixed_egg_count", b.fixed_egg_count) &&
                    extract_bool(obj, "has_sex_chromosomes", b.has_sex_chromosomes) &&
                    extract_bool(obj, "discrete_generation", b.discrete_generation) &&
                    extract_i64(obj, "extreme_speed_mode", b.extreme_speed_mode) &&
                    extract_string_vec(obj, "ztype_names", b.ztype_names) &&
                    extract_string_vec(obj, "gtype_names", b.gtype_names) &&
                    extract_bool_vec(obj, "female_only_by_sex_chrom", b.female_only_by_sex_chrom) &&
                    extract_bool_vec(obj, "male_only_by_sex_chrom", b.male_only_by_sex_chrom) &&
                    extract_f64_vec(obj, "initial_individual_count", b.initial_individual_count) &&
                    extract_f64_vec(obj, "initial_sperm_storage", b.initial_sperm_storage) &&
                    extract_i64(obj, "n_demes", n_demes_signed) &&
                    extract_i64_vec(obj, "migration_indptr", b.migration_indptr) &&
                    extract_i64_vec(obj, "migration_dest_idx", b.migration_dest_idx) &&
                    extract_f64_vec(obj, "migration_weights", b.migration_weights);
    // The extractor that failed has already set the Python exception, so Error::python() only
    // reports that one is pending.
    if (!ok) return Error::python();
    // The signed value is reinterpreted bit for bit, so -1 becomes 2^64-1, which validate then
    // treats as a deme count.
    b.n_demes = static_cast<uint64_t>(n_demes_signed);
    return b;
}

}  // namespace morva
