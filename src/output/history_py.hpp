// The Python HistoryStore class: a query adapter over one shared native
// history. Sessions copy `data` when they bind a store.
#pragma once

#include "binding/frame.hpp"
#include "output/history.hpp"

namespace morva {

struct HistoryStore {
    static constexpr const char* kName = "HistoryStore";
    SharedHistory data;
};

}  // namespace morva
