// The move's loops for processors with 512-bit vectors (AVX-512).
#include "kernels/migration_lanes.hpp"

namespace morva::spatial::move_impl {

// Only the entry carries the processor's instructions: off x86-64 the same
// loops compile for the baseline, and dispatch never picks them.
#if defined(__x86_64__)
#define MORVA_LANES_512 [[gnu::target("avx512f")]]
#else
#define MORVA_LANES_512
#endif

MORVA_LANES_512 void run_range_512(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                   unsigned char& sound) {
    run_range_as<X512>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
