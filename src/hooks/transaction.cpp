#include "hooks/transaction.hpp"

#include "hooks/interpreter.hpp"

namespace morva {

Error map_error(const Error& e) {
    if (e.kind == ErrKind::Python) return e;
    const CallbackBridge* bridge = callback_bridge();
    if (bridge && bridge->raise_parked && bridge->raise_parked()) return Error::python();
    return Error::runtime(e.message);
}

}  // namespace morva
