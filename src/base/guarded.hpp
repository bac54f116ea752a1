// A value behind a mutex that remembers faults. C++ mutexes do not poison:
// when an internal fault is raised on the thread that holds the lock, the
// value may break its invariants, so the flag is set as the lock is released
// and every later lock is an internal fault. Any other exception (running
// out of memory) leaves the lock usable: locked work must leave its value
// unchanged or whole when an allocation fails. Taking and releasing the
// lock asks nothing of the C++ runtime's per-thread data (see
// t_faults_raised), so a thread's first lock cannot end the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace morva {

// The internal-fault text of a lock found poisoned, for a value whose
// users name it.
struct PoisonText {
    const char* text;
};

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    template <class... A>
    explicit Guarded(PoisonText poisoned, A&&... args)
        : poisoned_text_(poisoned.text), value_(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Holds the lock for its lifetime.
    class Access {
    public:
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        Access(Access&& o) noexcept : g_(std::exchange(o.g_, nullptr)), faults_(o.faults_) {}
        ~Access() {
            if (!g_) return;
            if (t_faults_raised != faults_) g_->poisoned_.store(true, std::memory_order_relaxed);
            g_->owner_.store(std::thread::id(), std::memory_order_relaxed);
            g_->mutex_.unlock();
        }

        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

    private:
        friend class Guarded;
        explicit Access(Guarded* g) : g_(g), faults_(t_faults_raised) {}
        Guarded* g_;
        uint64_t faults_;  // this thread's faults before the lock was taken
    };

    // Locking twice from one thread would deadlock (or worse) and locking a
    // poisoned value would expose broken state: both are internal faults.
    Access lock() {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
            MORVA_FAULT("lock taken again by the thread that holds it");
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            MORVA_FAULT(poisoned_text_ ? poisoned_text_ : "lock poisoned by an earlier internal fault");
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return Access(this);
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<bool> poisoned_{false};
    const char* poisoned_text_ = nullptr;
    T value_;
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... A>
Shared<T> make_shared_guarded(A&&... args) {
    return std::make_shared<Guarded<T>>(std::forward<A>(args)...);
}

}  // namespace morva
