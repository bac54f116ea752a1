// The one way a stage that writes the live state in place undoes itself.
//
// A stage makes a Rollback before its first write and names what it may
// write: spans of the state, whose values are kept in a buffer, and the
// stream. Unless the stage calls commit(), leaving it puts everything back,
// whether by an error return or by an exception (std::bad_alloc part way)
// unwinding through it. Putting back copies into memory that exists already
// and allocates nothing, so it cannot fail; only keeping can allocate, and
// it does so before the stage writes what it keeps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/rng.hpp"

namespace morva {

class Rollback {
public:
    // `store` keeps the values (its capacity is reused from stage to
    // stage); nobody else may use it while this Rollback lives. Its size
    // only grows: a stage that keeps as much tick after tick finds its room
    // made, instead of having it zero-filled first (which, for a pass that
    // saves the values it overwrites, writes them twice).
    explicit Rollback(std::vector<double>& store) noexcept : store_(&store) {}
    // For a stage that writes only streams.
    Rollback() noexcept = default;
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        if (!done_) put_back();
    }

    // Makes room for `n` values in all, so that later keeps do not move
    // the buffer (see in_pass). May throw std::bad_alloc.
    void reserve(size_t n) { store_->reserve(n); }

    // Keeps `live` as it is now. Call before the stage writes to it.
    // May throw std::bad_alloc, before anything was kept.
    void keep(std::span<double> live) {
        double* at = in_pass(live);
        std::copy(live.begin(), live.end(), at);
    }

    // Room for `live`'s values, which the stage copies there itself in the
    // pass that overwrites them (one pass instead of two). Every value must
    // be copied before anything can fail or throw. The room stays where it
    // is only while no later keep grows the buffer past what reserve made.
    double* in_pass(std::span<double> live) {
        MORVA_CHECK(store_ && n_spans_ < spans_.size(), "a rollback keeps too many spans, or has no store");
        const size_t at = used_;
        if (store_->size() < at + live.size()) store_->resize(at + live.size());
        used_ = at + live.size();
        spans_[n_spans_++] = Span{live.data(), live.size(), at};
        return store_->data() + at;
    }

    // Keeps the stream's words.
    void keep(SessionRng& rng) noexcept {
        rng_ = &rng;
        rng_words_ = rng;
    }

    // Keeps many streams' words in `store` (its capacity reused: reserve
    // it beforehand and keeping allocates nothing). May throw
    // std::bad_alloc, before anything was kept.
    void keep(std::span<SessionRng> streams, std::vector<SessionRng>& store) {
        store.assign(streams.begin(), streams.end());
        streams_ = streams;
        streams_words_ = &store;
    }

    // The stage is done: nothing goes back.
    void commit() noexcept { done_ = true; }

    // Puts everything back now, so that an error's text can be formatted
    // (which allocates) after the state is whole again; leaving then
    // changes nothing more.
    void put_back() noexcept {
        for (size_t i = n_spans_; i-- > 0;) {
            const Span& s = spans_[i];
            std::copy_n(store_->data() + s.at, s.n, s.live);
        }
        if (rng_) *rng_ = *rng_words_;
        if (streams_words_) std::copy(streams_words_->begin(), streams_words_->end(), streams_.begin());
        done_ = true;
    }

private:
    struct Span {
        double* live;
        size_t n;
        size_t at;
    };
    std::vector<double>* store_ = nullptr;
    // Only the first n_spans_ are set: not zero-filled each stage.
    std::array<Span, 8> spans_;
    size_t n_spans_ = 0;
    size_t used_ = 0;
    SessionRng* rng_ = nullptr;
    std::optional<SessionRng> rng_words_;
    std::span<SessionRng> streams_;
    std::vector<SessionRng>* streams_words_ = nullptr;
    bool done_ = false;
};

}  // namespace morva
