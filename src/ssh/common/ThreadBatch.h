#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace tarnwell::ssh {

// What one thread collects while it is inside (nested) scopes, to hand out together later: each
// item once, in the order first collected. Kept thread_local, one per kind of thing collected.
template <class T>
struct ThreadBatch {
    int depth = 0;
    std::vector<std::shared_ptr<T>> pending;

    // Keeps item once; false (nothing kept, so the caller acts at once) when no scope is open or
    // it cannot be kept.
    bool add(const std::shared_ptr<T>& item) noexcept {
        if (depth == 0) {
            return false;
        }
        try {
            if (std::find(pending.begin(), pending.end(), item) == pending.end()) {
                pending.push_back(item);
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    // Hands each collected item to each(). Swapped out first and run outside any scope, so that
    // what each() itself sets off is not collected again; the vector's capacity is kept.
    template <class F>
    void drain(F&& each) noexcept {
        std::vector<std::shared_ptr<T>> batch;
        batch.swap(pending);
        const int outer = depth;
        depth = 0;
        for (auto& item : batch) {
            each(*item);
        }
        depth = outer;
        batch.clear();
        if (pending.empty()) {
            pending.swap(batch);
        }
    }
};

}  // namespace tarnwell::ssh
