#include "tick/deme_tick.hpp"

#include "base/guarded.hpp"
#include "base/per_thread.hpp"
#include "hooks/eco_context.hpp"
#include "tick/age_structured_tick.hpp"
#include "tick/discrete_generation_tick.hpp"
#include "tick/stage_sources.hpp"

namespace morva::spatial {
namespace {

// No hooks, no parameter writes and no callables: the deme can read the
// session's columns directly, with no one-deme copy and no journal.
bool needs_no_context(const HookProgram& program) {
    if (program.n_hooks >= 1 || program.has_set_param) return false;
    for (const auto& list : program.python_callbacks) {
        if (!list.empty()) return false;
    }
    return true;
}

// A thread's one-deme ecology table, reused from deme to deme.
struct DemeEcology {
    EcologyParams table;
};

// The two queues are the program's only shared mutable parts, each behind
// its own lock; every other column stays read-only during a tick.
template <class T>
typename Guarded<T>::Access lock_queue(const Guarded<T>& queue, const char* poisoned_message) {
    auto& q = const_cast<Guarded<T>&>(queue);
    if (q.poisoned()) MORVA_FAULT(poisoned_message);
    return q.lock();
}

// `kernel(scalars, ctx, free_columns)` runs the model's tick on the deme's
// own stream and slices.
template <class Kernel>
DemeTickOutcome run_deme(const SpatialTickShared& shared, uint64_t deme,
                         std::span<double> scalar_row, Kernel&& kernel) {
    MORVA_CHECK(deme < shared.deme_variant_ids.size(), "spatial deme out of range of the variant ids");
    const uint64_t variant = shared.deme_variant_ids[deme];
    MORVA_CHECK(variant < shared.bank.size(), "deme variant out of range of the genetics bank");
    MORVA_CHECK(scalar_row.size() >= 5, "a deme's scalar row holds fewer than five values");
    const GeneticsTensors& genetics = shared.bank[variant];
    const std::span<double, 5> scalars = scalar_row.first<5>();

    DemeTickOutcome out;
    if (needs_no_context(shared.program)) {
        const HookFreeColumns columns{&shared.ecology, &genetics, deme};
        out.result = kernel(scalars, nullptr, &columns);
        return out;
    }

    // Without Python, nothing else runs on this thread during the deme's
    // tick: the thread's kept table serves, and the tick allocates nothing.
    // A callback could start another tick on this thread, so with one the
    // deme gets a table of its own.
    EcologyParams own;
    EcologyParams& copy = has_callables(shared.program) ? own : per_thread<DemeEcology>().table;
    shared.ecology.single_deme_into(deme, copy);
    EcoCtx ctx(shared.blueprint, copy, genetics, shared.tick);
    out.result = kernel(scalars, &ctx, nullptr);

    if (ctx.genetics_copy) {
        auto queue = lock_queue(shared.program.callback_queue, "callback queue poisoned");
        PendingDemeCommit* entry = nullptr;
        for (PendingDemeCommit& c : *queue) {
            if (c.deme == deme) entry = &c;
        }
        if (!entry) MORVA_FAULT("successful callback has a queued deme candidate");
        // The final ecology: writes committed by later events of the tick count.
        entry->ecology = copy.clone();
        entry->genetics = ctx.genetics_copy->clone();
    }
    if (!out.result.ok() || out.result.value() != 0) {
        auto queue = lock_queue(shared.program.phase_queue, "phase queue poisoned");
        queue->push_back(ctx.phase);
    }
    for (size_t p = 0; p < 5; ++p) scalars[p] = copy.eco_value(p, 0);
    out.rows.reserve(ctx.journal.size());
    for (const EcoJournalRow& r : ctx.journal)
        out.rows.push_back({deme, r.tick, r.param_id, r.old_value, r.new_value, r.phase});
    return out;
}

}  // namespace

DemeTickOutcome run_spatial_tick_heterogeneous(const SpatialTickShared& shared, uint64_t deme,
                                               SessionRng& rng, std::span<double> ind,
                                               std::span<double> sperm,
                                               std::span<double> scalar_row) {
    return run_deme(shared, deme, scalar_row,
                    [&](std::span<double, 5> scalars, EcoCtx* ctx, const HookFreeColumns* cols) {
                        return age_structured::run_tick(rng, shared.blueprint, shared.program, ind,
                                                        sperm, shared.tick, deme, scalars, ctx,
                                                        cols);
                    });
}

DemeTickOutcome run_spatial_tick_discrete(const SpatialTickShared& shared, uint64_t deme,
                                          SessionRng& rng, std::span<double> ind,
                                          std::span<double> scalar_row) {
    return run_deme(shared, deme, scalar_row,
                    [&](std::span<double, 5> scalars, EcoCtx* ctx, const HookFreeColumns* cols) {
                        return discrete_generation::run_tick(rng, shared.blueprint, shared.program,
                                                             ind, shared.tick, deme, scalars, ctx,
                                                             cols);
                    });
}

bool has_callables(const HookProgram& program) {
    for (const auto& list : program.python_callbacks)
        for (const CallbackRef& cb : list)
            if (cb) return true;
    return false;
}

}  // namespace morva::spatial
