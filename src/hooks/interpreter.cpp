#include "hooks/interpreter.hpp"

namespace morva {

Result<int32_t> HookProgram::execute_event(SessionRng& /*rng*/, uint64_t event,
                                           std::span<double> /*ind*/, std::span<double> /*sperm*/,
                                           uint64_t /*n_ages*/, uint64_t /*n_ztypes*/,
                                           int64_t /*tick*/, bool /*stochastic*/,
                                           bool /*continuous_sampling*/, uint64_t /*deme*/,
                                           std::span<double, 5> /*scalars*/,
                                           EcoCtx* /*ctx*/) const {
    if (n_hooks < 1 || n_events <= 0 || event >= static_cast<uint64_t>(n_events)) return 0;
    // Running hook operations and callbacks is not built yet: refuse rather
    // than silently skip what the program asks for.
    return Error::runtime("hook programs with hooks cannot be executed yet");
}

}  // namespace morva
