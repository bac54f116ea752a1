/*
 * Turns an engine error into what Python sees: a parked callback exception when the bridge raises
 * one, else a RuntimeError with the message; notes kept.
 */
#include "hooks/transaction.hpp"

#include "hooks/interpreter.hpp"

namespace morva {

Error map_error(const Error& e) {
    if (e.kind == ErrKind::Python) return e;
    const CallbackBridge* bridge = callback_bridge();
    Error out = bridge && bridge->raise_parked && bridge->raise_parked() ? Error::python()
                                                                         : Error::runtime(e.message);
    out.notes = e.notes;
    return out;
}

}  // namespace morva
