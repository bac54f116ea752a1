/*
 * Converts between Python objects and the single-population session's records for the template
 * methods declared in the header. Array arguments are copied out of their buffers as soon as they
 * are read. Results such as totals, stream words, run rows, journal rows and observations are
 * built as new Python objects, and each builder returns null with the Python error set when
 * construction fails.
 */
#include "sessions/single_session_py.hpp"

#include "output/observation.hpp"

namespace morva::session_py {

bool extract_rng_words(Args& a, size_t i, std::vector<uint64_t>& out) {
    // The same reading as a deme selection: unsigned integers in list order.
    return extract_selected(a.obj(i), a.name(i), out);
}

namespace {

// Shared by restore arrays and run masks: only the layout is remembered for a non-contiguous view,
// so it can be refused later, in its proper place among the checks.
void copy_argument(const np::ArrayView& view, RestoreArray& out) {
    out.contiguous = view.contiguous();
    // Cleared first, so a reused record that is non-contiguous never carries the values of an
    // earlier argument.
    out.values.clear();
    if (out.contiguous) out.values = np::copy_row_major<double>(view);
}

}  // namespace

bool extract_restore_array(Args& a, size_t i, RestoreArray& out) {
    np::ArrayView view;
    if (!a.array(i, np::DType::F64, 1, view)) return false;
    copy_argument(view, out);
    return true;
}

// Three Python floats in the order (total, female, male) of Totals.
PyObject* totals_tuple(const Totals& t) { return Py_BuildValue("(ddd)", t[0], t[1], t[2]); }

PyObject* words_list(const SessionRng::Words& w) {
    return py::int_list(std::span<const uint64_t>(w.data(), w.size()));
}


bool take_run_mask(Args& a, size_t i, const std::optional<np::ArrayView>& view,
                   std::optional<RunMask>& out) {
    // An omitted or None mask is not an error: `out` stays empty and the run sees a null mask.
    if (!view) return true;
    // Checked again because the arguments converted after the mask may have run Python code that
    // changed the array.
    if (!a.recheck_array(i, *view, np::DType::F64, 4)) return false;
    RunMask mask;
    copy_argument(*view, mask);
    out = std::move(mask);
    return true;
}

// The array is shaped (number of rows, width) and filled row after row; each row must hold exactly
// `width` values, so with no rows and width 0 it is (0, 0).
PyObject* run_result(const RunResult& r) {
    double* out = nullptr;
    py::Ref rows(np::new_f64_uninit(
        {static_cast<int64_t>(r.rows.size()), static_cast<int64_t>(r.width)}, &out));
    if (!rows) return nullptr;
    for (const std::vector<double>& row : r.rows) {
        std::copy(row.begin(), row.end(), out);
        out += row.size();
    }
    return Py_BuildValue("(LOO)", static_cast<long long>(r.final_tick), rows.get(),
                         r.stopped ? Py_True : Py_False);
}

PyObject* journal_list(const std::vector<EcoJournalRow>& rows) {
    // PyList_SET_ITEM takes each row's reference. If a row fails, the unfilled slots are still
    // NULL, which releasing the list tolerates.
    py::Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        const EcoJournalRow& r = rows[i];
        PyObject* row = Py_BuildValue("(LKdd)", static_cast<long long>(r.tick),
                                      static_cast<unsigned long long>(r.param_id), r.old_value,
                                      r.new_value);
        if (!row) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    return list.release();
}

PyObject* restore_result(const SingleSession& self, bool restored) {
    // Nothing was restored, so there is no ecology to snapshot; the result is None.
    if (!restored) return py::none();
    py::Ref ecology(ecology_snapshot(self.ecology));
    if (!ecology) return nullptr;
    return Py_BuildValue("(LO)", static_cast<long long>(self.tick), ecology.get());
}

PyObject* observe(const SingleSession& self, Args& a) {
    np::ArrayView mask;
    std::vector<uint64_t> selected;
    bool collapse_age = false, aggregate = false;
    if (!extract_selector(a, mask, selected, collapse_age, aggregate) ||
        !np::expect_contiguous(mask))
        return nullptr;
    const Blueprint& bp = self.blueprint;
    // The single population is projected as a landscape of one deme, so the shared projection code
    // serves both session kinds.
    const Dimensions dims{1, static_cast<uint64_t>(bp.n_sexes), bp.ages(), bp.ztypes()};
    // A buffer-backed mask may start at any byte.
    std::vector<double> mask_storage;
    py::Ref observation(projection_array(self.ind, np::f64_values(mask, mask_storage), dims,
                                         selected, collapse_age, aggregate));
    if (!observation) return nullptr;
    return Py_BuildValue("(LO)", static_cast<long long>(self.tick), observation.get());
}

}  // namespace morva::session_py
