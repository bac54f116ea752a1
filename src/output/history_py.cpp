/*
 * Exposes one shared native history to Python as the HistoryStore class. Each function reads its
 * arguments, takes the history's lock only long enough to read or change it, and turns a failed
 * Status into a Python error after the lock is released. Rows enter in two ways: append copies and
 * validates a whole NumPy batch before storing it, and observe projects a raw store's rows into
 * another store. Reads copy what they need under the lock and build Python objects outside it;
 * query instead builds its array first and fills it under the lock. bind_log and bind_logs set the
 * logs whose lengths each later row records as its cursor.
 */
#include "output/history_py.hpp"

#include <cstring>
#include <limits>

#include "base/numeric.hpp"
#include "base/text.hpp"
#include "binding/registry.hpp"
#include "binding/sequences.hpp"
#include "output/parameter_log_py.hpp"
#include "output/readers_py.hpp"

namespace morva {
namespace {

using binding::Args;
using binding::Borrow;

// The arguments are width, dimensions, raw and an optional max_rows; a failed extraction returns
// nullptr without raising anything here.
std::unique_ptr<HistoryStore> make(Args& a) {
    uint64_t width = 0;
    Dimensions dims{};
    bool raw = false;
    std::optional<uint64_t> max_rows;
    if (!a.u64(0, width) || !extract_dimensions(a.obj(1), a.name(1), dims) ||
        !a.boolean(2, raw) || !a.u64(3, max_rows))
        return nullptr;
    // Zero is refused for both: a row needs at least its tick column, and the history keeps
    // max_rows nonzero whenever it is present.
    if (width == 0 || (max_rows && *max_rows == 0)) {
        py::fail(Error::value("row_size and max_rows must be positive"));
        return nullptr;
    }
    return std::make_unique<HistoryStore>(
        HistoryStore{make_shared_history(HistoryData::empty(width, dims, raw, max_rows))});
}

// Backs len(): the number of retained rows, which eviction lowers, not the number of ticks ever
// recorded.
size_t length(HistoryStore& self) { return self.data->lock()->rows.size(); }

PyObject* bind_log(HistoryStore& self, Args& a) {
    ParameterLog* log = nullptr;
    if (!a.instance<ParameterLog>(0, log)) return nullptr;
    // Binds the same SharedLog the ParameterLog holds. Cursors already stored keep the lengths
    // read from whichever log was bound when their rows were appended.
    self.data->lock()->log = log->entries;
    return py::none();
}

// Converts each item of the sequence, in order, into its SharedLog handle; an item's index in
// `out` is the one a cursor uses just after the primary log's position.
bool read_logs(PyObject* obj, std::vector<SharedLog>& out) {
    PyTypeObject* log_type = binding::ClassInfo<ParameterLog>::type;
    return binding::read_sequence<SharedLog>(
        obj,
        [log_type](PyObject* item, SharedLog& log) {
            // A null type means the ParameterLog class was never built, and then every item is
            // refused as the wrong type.
            if (!log_type || !PyObject_TypeCheck(item, log_type)) {
                py::wrong_type(item, ParameterLog::kName);
                return false;
            }
            log = binding::value_of<ParameterLog>(item)->entries;
            return true;
        },
        out);
}

PyObject* bind_logs(HistoryStore& self, Args& a) {
    std::vector<SharedLog> logs;
    // When the sequence is refused, the bound deme logs stay as they were.
    if (!read_logs(a.obj(0), logs)) {
        a.fail_arg(0);
        return nullptr;
    }
    // Replaces the whole list. Cursors recorded earlier still hold one length per log bound at
    // that time, and a roll-back cuts only as many deme logs as both counts allow.
    self.data->lock()->deme_logs = std::move(logs);
    return py::none();
}

PyObject* configure_observation(HistoryStore& self, Args& a) {
    np::ArrayView mask;
    std::vector<uint64_t> selected;
    bool collapse_age = false, aggregate = false;
    if (!extract_selector(a, mask, selected, collapse_age, aggregate)) return nullptr;
    if (!np::expect_contiguous(mask)) return nullptr;
    // The mask is copied into an owned vector in memory order before the lock is taken. The
    // history then tries it against the layout and installs the selector only when the projected
    // length is valid.
    std::vector<double> weights = np::copy_memory_order<double>(mask);
    // Errors are raised after the lock is released: raising runs Python.
    Status s = self.data->lock()->configure_observation(std::move(weights), std::move(selected),
                                                        collapse_age, aggregate);
    if (!s) return py::fail(s.error());
    return py::none();
}

PyObject* get_max_rows(HistoryStore& self) {
    std::optional<uint64_t> m = self.data->lock()->max_rows;
    // None means there is no row limit.
    if (!m) return py::none();
    return PyLong_FromUnsignedLongLong(*m);
}

bool set_max_rows(HistoryStore& self, Args& a) {
    std::optional<uint64_t> m;
    // Assigning None lifts the limit; any other value must convert to a positive 64-bit integer.
    if (a.obj(0) != Py_None) {
        uint64_t v = 0;
        if (!a.u64(0, v)) return false;
        if (v == 0) {
            py::fail(Error::value("max_rows must be >= 1 or None"));
            return false;
        }
        m = v;
    }
    auto h = self.data->lock();
    h->max_rows = m;
    // The new limit applies at once: with 10 rows stored, setting 3 drops the 7 oldest rows with
    // their cursors and boundary records, while the logs keep their entries.
    h->evict();
    return true;
}

PyObject* ticks(HistoryStore& self, Args&) {
    std::vector<int64_t> out;
    {
        // The ticks are copied out under the lock, and the Python list is built after it is
        // released.
        auto h = self.data->lock();
        out.reserve(h->rows.size());
        for (const auto& r : h->rows) out.push_back(row_tick(r));
    }
    return py::int_list(std::span<const int64_t>(out));
}

PyObject* boundaries(HistoryStore& self, Args&) {
    std::vector<BoundaryRecord> out;
    {
        auto h = self.data->lock();
        // The records are copied so the tuples can be built without the lock.
        out.assign(h->boundaries.begin(), h->boundaries.end());
    }
    py::Ref list(PyList_New(static_cast<Py_ssize_t>(out.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < out.size(); ++i) {
        const BoundaryRecord& b = out[i];
        // Each record becomes the tuple (tick, phase_cursor, state); s# takes the state by pointer
        // and length.
        PyObject* t = Py_BuildValue("(LKs#)", static_cast<long long>(b.tick),
                                    static_cast<unsigned long long>(b.phase_cursor),
                                    b.state.data(), static_cast<Py_ssize_t>(b.state.size()));
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// The batch's rows, read where they lie whatever the strides; elements may be
// unaligned, so each is copied out.
std::vector<std::vector<double>> batch_rows(const np::ArrayView& batch) {
    // The strides are in bytes, and each element's address is computed from them. In a C-ordered
    // 3×4 batch, s0 is 32 and s1 is 8, so element (1, 2) lies 48 bytes past base.
    const int64_t n = batch.dim(0), w = batch.dim(1);
    const int64_t s0 = batch.stride(0), s1 = batch.stride(1);
    const char* base = batch.data();
    std::vector<std::vector<double>> out(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
        std::vector<double>& row = out[static_cast<size_t>(r)];
        row.resize(static_cast<size_t>(w));
        for (int64_t c = 0; c < w; ++c)
            std::memcpy(&row[static_cast<size_t>(c)], base + r * s0 + c * s1, sizeof(double));
    }
    return out;
}

// Appends a batch of rows after validating all of them; a refused batch
// stores nothing.
Status append_batch(HistoryData& h, std::vector<std::vector<double>> batch, bool continuation,
                    uint64_t width) {
    // The width is checked again here because append reads it under an earlier lock. A batch of
    // the wrong width arrives here uncopied, as an empty batch, and is refused by this check.
    if (width != h.width) return Error::value("History row width does not match schema");

    // Validate the whole batch before anything is stored.
    size_t first = 0;
    // prev holds the newest tick so far: the stored one first, then each accepted batch tick. The
    // loop can therefore check that the whole batch continues the store in strictly increasing
    // order.
    bool have_prev = !h.rows.empty();
    double prev = have_prev ? h.rows.back()[0] : 0.0;
    for (size_t r = 0; r < batch.size(); ++r) {
        const double t = batch[r][0];
        if (!is_integral(t)) return Error::value("History tick must be a finite integer");
        // Only the first row may repeat the newest stored tick, and only as a continuation with an
        // equal payload. With stored ticks up to 10, a continuation batch with ticks 10, 11, 12
        // skips the 10 and appends 11 and 12; without continuation the 10 is refused.
        if (r == 0 && continuation && have_prev && t == prev) {
            // Compared as IEEE values: NaN equals nothing.
            if (batch[0] != h.rows.back())
                return Error::value(
                    "Kernel History boundary payload does not match the latest recorded state");
            first = 1;  // already recorded: skipped
            continue;
        }
        // !(t > prev) refuses equal and lower ticks alike.
        if (have_prev && !(t > prev))
            return Error::value(
                "History ticks must be strictly increasing and unique; batch starts before the "
                "latest tick");
        prev = t;
        have_prev = true;
    }
    // The skipped row is erased only after every row has passed, so a refused batch leaves the
    // store untouched.
    if (first) batch.erase(batch.begin());
    // An empty batch, or one whose only row was skipped, still reaches append_validated, which
    // then only evicts.
    h.append_validated(std::move(batch));
    return {};
}

PyObject* append(HistoryStore& self, Args& a) {
    np::ArrayView batch;
    bool continuation = false;
    if (!a.array(0, np::DType::F64, 2, batch) || !a.boolean(1, continuation)) return nullptr;
    if (!a.recheck_array(0, batch, np::DType::F64, 2)) return nullptr;
    // Copied before the lock is taken, so that running out of memory cannot
    // happen half-way through the store; a batch of the wrong width (the
    // store's never changes) is not copied at all.
    const uint64_t width = static_cast<uint64_t>(batch.dim(1));
    std::vector<std::vector<double>> copied;
    // The lock is taken here only to read the width; the lock taken for append_batch checks the
    // width again.
    if (width == self.data->lock()->width) copied = batch_rows(batch);
    // Errors are raised after the lock is released: raising runs Python.
    Status s = append_batch(*self.data->lock(), std::move(copied), continuation, width);
    if (!s) return py::fail(s.error());
    return py::none();
}

// Arrays are made with no lock held: making one may fail (NumPy missing, no
// memory) or run Python code through the garbage collector, and neither may
// happen inside the store's lock.
PyObject* query(HistoryStore& self, Args& a) {
    uint64_t start = 0;
    std::optional<uint64_t> end;
    if (!a.u64(0, start) || !a.u64(1, end)) return nullptr;
    // Shape under the lock, array without it, then filled under the lock. Code
    // run while the array was made may have changed the row count; the array
    // is then made again.
    for (;;) {
        uint64_t stop = 0, n_rows = 0, width = 0;
        {
            auto h = self.data->lock();
            width = h->width;
            // end defaults to the row width. With width 5, start 1 and no end, the slice holds the
            // 4 columns after the tick column.
            stop = end.value_or(width);
            n_rows = h->rows.size();
        }
        // start may equal stop, which gives an array with one zero-column row per stored row.
        if (stop < start || stop > width)
            return py::fail(Error::value("History column slice is out of bounds"));
        const uint64_t cols = stop - start;
        // Only an empty store can have rows this wide, and no array can hold them.
        if (cols > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(double))
            return PyErr_NoMemory();
        double* out = nullptr;
        // The array has the row count seen under the first lock and is made with no lock held.
        py::Ref arr(np::new_f64_uninit({static_cast<int64_t>(n_rows), static_cast<int64_t>(cols)}, &out));
        if (!arr) return nullptr;
        auto h = self.data->lock();
        // If the count changed while no lock was held, the array no longer fits, and the loop
        // starts over with a fresh shape and width.
        if (h->rows.size() != n_rows) continue;
        for (const std::vector<double>& r : h->rows) {
            // Each row gives its cols values from column start, written one row after another into
            // the contiguous output.
            if (cols) std::memcpy(out, r.data() + start, cols * sizeof(double));
            out += cols;
        }
        return arr.release();
    }
}

PyObject* row(HistoryStore& self, Args& a) {
    int64_t tick = 0;
    if (!a.i64(0, tick)) return nullptr;
    std::optional<std::vector<double>> found;
    {
        auto h = self.data->lock();
        // The row is copied under the lock. Ticks strictly increase along the rows, so at most one
        // row can match.
        if (const std::vector<double>* r = h->find_row(tick)) found = *r;
    }
    // Raised after the lock is released: raising runs Python.
    if (!found) return py::fail(Error::value(format("Tick {} not found in history.", {std::to_string(tick)})));
    return np::new_f64_1d(*found);
}

PyObject* clear(HistoryStore& self, Args&) {
    // Only rows, cursors and boundary records are removed; the bound logs, the selector and
    // max_rows stay.
    self.data->lock()->clear();
    return py::none();
}

PyObject* truncate(HistoryStore& self, Args& a) {
    int64_t tick = 0;
    if (!a.i64(0, tick)) return nullptr;
    // Refused when no stored row has a tick at or below `tick`. Otherwise the later rows are
    // dropped and the logs are left as they are.
    Status s = self.data->lock()->truncate(tick);
    if (!s) return py::fail(s.error());
    return py::none();
}

PyObject* restore_timeline(HistoryStore& self, Args& a) {
    int64_t tick = 0;
    if (!a.i64(0, tick)) return nullptr;
    // Unlike truncate, the tick must be one that was recorded, and the bound logs are cut back to
    // the lengths its cursor holds.
    Status s = self.data->lock()->restore_timeline(tick);
    if (!s) return py::fail(s.error());
    return py::none();
}

PyObject* observe(HistoryStore& self, Args& a) {
    HistoryStore* target = nullptr;
    if (!a.instance<HistoryStore>(0, target)) return nullptr;
    // Comparing the shared handles refuses a store that observes itself, which would lock the same
    // history twice below.
    if (target->data == self.data)
        return py::fail(Error::value("Observation destination must be independent"));
    // Errors are raised after the locks are released: raising runs Python.
    Status s = [&]() -> Status {
        // The source is locked, then the destination, and both locks are held for the whole copy.
        auto src = self.data->lock();
        auto dst = target->data->lock();
        if (!src->raw) return Error::value("observe() is only valid on raw-mode History");
        const Dimensions& d = src->selector.dimensions;
        auto n = checked_mul({d[0], d[1], d[2], d[3]});
        // Each raw row is the tick followed by at least the n counts of the layout. With
        // dimensions (2, 2, 3, 4), n is 48, so the width must be 49 or more.
        if (!n || *n >= src->width)
            return Error::value("Raw history row width does not match population dimensions");
        for (const std::vector<double>& r : src->rows) {
            // Each row's counts, without the tick, go through the destination's record with no
            // sperm values and continuation off, so the destination's raw mode or selector shapes
            // the row. A tick not above the destination's newest stops the loop, and the rows
            // recorded before it stay.
            auto stored = dst->record(row_tick(r), std::span<const double>(r.data() + 1, *n), {}, false);
            if (!stored) return stored.error();
        }
        return {};
    }();
    if (!s) return py::fail(s.error());
    return py::none();
}

}  // namespace

// The methods marked Exclusive change the store or its bindings. Those marked Shared change
// nothing in the store itself, except that observe writes into its destination.
PyTypeObject* history_store_class() {
    return binding::build_class(
        {"HistoryStore",
         "HistoryStore(width, dimensions, raw, max_rows=None)\n--\n\n"
         "Query adapter around shared native history storage; Python owns no numerical rows.",
         &binding::CtorEntry<HistoryStore, &make>::tp_new,
         &binding::CtorEntry<HistoryStore, &make>::sig,
         &binding::dealloc<HistoryStore>,
         &binding::length_slot<HistoryStore, &length>,
         {
             binding::method<&bind_log, Borrow::Exclusive>(
                 "bind_log($self, log)\n--\n\n"
                 "Attach the population's native parameter timeline before execution."),
             binding::method<&bind_logs, Borrow::Exclusive>(
                 "bind_logs($self, logs)\n--\n\n"
                 "Attach all per-deme native log streams for exact checkpoint cursors."),
             binding::method<&configure_observation, Borrow::Exclusive>(
                 "configure_observation($self, mask, selected, collapse_age, aggregate)\n--\n\n"
                 "Install the already compiled observation selector."),
             binding::method<&ticks, Borrow::Shared>(
                 "ticks($self)\n--\n\n"
                 "Return only tick metadata without exporting numerical state."),
             binding::method<&boundaries, Borrow::Shared>(
                 "boundaries($self)\n--\n\n"
                 "Describe partial snapshots separately from complete tick boundaries."),
             binding::method<&append, Borrow::Exclusive>(
                 "append($self, rows, continuation=False)\n--\n\n"
                 "Append an externally imported batch with atomic validation."),
             binding::method<&query, Borrow::Shared>(
                 "query($self, start=0, end=None)\n--\n\n"
                 "Slice columns inside the engine; returned arrays always own their data."),
             binding::method<&row, Borrow::Shared>(
                 "row($self, tick)\n--\n\n"
                 "Query a single exact record without copying other history rows."),
             binding::method<&clear, Borrow::Exclusive>("clear($self)\n--\n\n"),
             binding::method<&truncate, Borrow::Exclusive>("truncate($self, tick)\n--\n\n"),
             binding::method<&restore_timeline, Borrow::Exclusive>(
                 "restore_timeline($self, tick)\n--\n\n"),
             binding::method<&observe, Borrow::Shared>(
                 "observe($self, target)\n--\n\n"
                 "Recompute retained raw observations entirely within native storage."),
         },
         {binding::property<HistoryStore, &get_max_rows, &set_max_rows>("max_rows")}},
        binding::ClassInfo<HistoryStore>::type);
}

}  // namespace morva
