// Error values returned by engine code, and the internal-fault exception that
// marks a broken invariant. Pure C++: no Python here, so kernels can use it.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva {

enum class ErrKind {
    Value,     // ValueError
    Key,       // KeyError
    Runtime,   // RuntimeError
    Type,      // TypeError
    Overflow,  // OverflowError
    Python,    // a Python exception is already set; pass it through
};

struct Error {
    ErrKind kind;
    std::string message;
    // Said under the message (the exception's notes), in order: where the
    // error happened or what it means, without changing the message itself.
    std::vector<std::string> notes = {};

    Error&& with_note(std::string note) && {
        notes.push_back(std::move(note));
        return std::move(*this);
    }

    static Error value(std::string m) { return {ErrKind::Value, std::move(m)}; }
    static Error key(std::string m) { return {ErrKind::Key, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrKind::Runtime, std::move(m)}; }
    static Error type(std::string m) { return {ErrKind::Type, std::move(m)}; }
    static Error overflow(std::string m) { return {ErrKind::Overflow, std::move(m)}; }
    static Error python() { return {ErrKind::Python, {}}; }
};

// Thrown only for broken invariants; every Python entry point converts it into
// the internal-fault exception. Never thrown for bad input.
struct InternalFault {
    std::string message;
    const char* file;
    int line;
};

// Internal faults raised on this thread (and handed to it by the worker
// pool). A lock reads it when taken and when released: a fault raised in
// between poisons the lock, while a memory failure leaves the
// (exception-safe) locked data usable. Counted here rather than told by
// std::uncaught_exceptions(), which makes the C++ runtime's per-thread data
// on a thread's first call, and the C library ends the process when that
// allocation fails. Initial-exec: in the block glibc sets up with the
// thread, never allocated on first use.
[[gnu::tls_model("initial-exec")]] inline thread_local uint64_t t_faults_raised = 0;

// Counts a fault on this thread: one raised here, or one the pool rethrows
// here from a worker.
inline void count_fault() noexcept { ++t_faults_raised; }

[[noreturn]] inline void raise_fault(std::string message, const char* file, int line) {
    count_fault();
    throw InternalFault{std::move(message), file, line};
}

// A value or an error. Small on purpose: engine code checks `ok()` and either
// uses `value()` or hands `error()` up. Two optionals rather than a variant:
// a Result is made and dropped many times a tick, and dropping one that holds
// a value then costs a flag test instead of a call through the variant.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : err_(std::move(e)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & {
        check_value();
        return *v_;
    }
    T&& value() && {
        check_value();
        return std::move(*v_);
    }
    const T& value() const& {
        check_value();
        return *v_;
    }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const {
        if (!err_) raise_fault("Result::error() called on a value", __FILE__, __LINE__);
        return *err_;
    }

private:
    void check_value() const {
        if (!v_) raise_fault("Result::value() called on an error", __FILE__, __LINE__);
    }
    std::optional<T> v_;
    std::optional<Error> err_;
};

// The error is held only once there is one: every stage returns a Status
// several times a tick, and building and destroying an empty Error each time
// was a measurable part of a small tick.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : err_(std::move(e)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    // A success's error is an empty one, as it always was.
    const Error& error() const {
        static const Error none{ErrKind::Value, {}};
        return err_ ? *err_ : none;
    }

private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace morva

#define MORVA_FAULT(msg) ::morva::raise_fault((msg), __FILE__, __LINE__)
#define MORVA_CHECK(cond, msg)                  \
    do {                                        \
        if (!(cond)) MORVA_FAULT(msg);          \
    } while (0)

// Propagate the error of a Result/Status expression.
#define MORVA_TRY(expr)                                   \
    do {                                                  \
        auto&& morva_try_r_ = (expr);                     \
        if (!morva_try_r_.ok()) return morva_try_r_.error(); \
    } while (0)

// Binds the value of a Result expression to `var`, or returns its error.
#define MORVA_TRY_ASSIGN(var, expr)                \
    auto var##_r_ = (expr);                        \
    if (!var##_r_.ok()) return var##_r_.error();   \
    auto var = std::move(var##_r_.value())
