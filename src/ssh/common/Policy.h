#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// Marker base of the objects a context keeps by kind (forwarding, signature, shell and
// file-system policies). Every kind is default-constructible with its defaults.
class Policy {
  public:
    virtual ~Policy() = default;
};

// One policy object per kind, created on first request with the kind's default constructor.
// Guarded by its own lock so that concurrent first requests for a kind yield one object; the
// lock is never held while a caller uses the object.
class PolicyStore {
  public:
    // The stored object of exactly kind T, created when there is none. A constructor that
    // throws fails with IllegalArgumentException carrying that failure as cause; nothing is
    // stored then.
    template <class T>
    std::shared_ptr<T> getPolicy() {
        static_assert(std::is_base_of_v<Policy, T>, "policies derive from Policy");
        static_assert(std::is_default_constructible_v<T>, "policies need a default constructor");
        std::lock_guard g(lock_);
        auto it = policies_.find(std::type_index(typeid(T)));
        if (it != policies_.end()) {
            return std::static_pointer_cast<T>(it->second);
        }
        std::shared_ptr<T> created;
        try {
            created = std::make_shared<T>();
        } catch (...) {
            throw IllegalArgumentException(std::string("Cannot create policy ") + typeid(T).name(),
                                           std::current_exception());
        }
        policies_.emplace(std::type_index(typeid(T)), created);
        return created;
    }

    // Stores policy under kind T, replacing any earlier one; a null policy removes the entry.
    template <class T>
    void setPolicy(std::shared_ptr<T> policy) {
        static_assert(std::is_base_of_v<Policy, T>, "policies derive from Policy");
        std::lock_guard g(lock_);
        if (policy) {
            policies_[std::type_index(typeid(T))] = std::move(policy);
        } else {
            policies_.erase(std::type_index(typeid(T)));
        }
    }

    // Stores policy under its own concrete (dynamic) type, replacing any earlier one of that
    // type, so that getPolicy<Concrete>() finds it; for policies of mixed types given together
    // (a builder's withPolicies). A null policy is ignored.
    void setPolicy(const std::shared_ptr<Policy>& policy) {
        if (!policy) {
            return;
        }
        const Policy& object = *policy;
        std::lock_guard g(lock_);
        policies_[std::type_index(typeid(object))] = policy;
    }

  private:
    std::mutex lock_;
    std::unordered_map<std::type_index, std::shared_ptr<Policy>> policies_;
};

}  // namespace tarnwell::ssh
