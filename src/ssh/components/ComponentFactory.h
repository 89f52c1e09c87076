#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/common/SecurityLevel.h"
#include "ssh/common/SshException.h"
#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// What a factory table asks of the registry that owns it.
class ComponentFactoryOwner {
  public:
    virtual ~ComponentFactoryOwner() = default;
    // Names that may be looked up and ranked but never appear in a key-exchange proposal.
    virtual bool isNeverAdvertised(std::string_view name) const = 0;
};

// The untyped half of ComponentFactory: the name table, its enumeration order and the
// preference list. See ComponentFactory for the contract.
//
// Enumeration order of the name table (it breaks ties in configureSecurityLevel): the table has
// B buckets (a power of two); a name's 32-bit hash is h = s[0]*31^(n-1) + ... + s[n-1] over its
// byte codes with wrap-around, and it lives in bucket (h ^ (h >> 16)) & (B - 1). Enumeration
// visits buckets in turn and, within a bucket, names in the order they entered this table. A
// table filled by add() starts with 16 buckets and doubles when the count exceeds 3/4 of B; a
// copy starts with the smallest power of two not below ceil(count / 0.75) (16 when empty) and
// receives the source's names in the source's enumeration order.
class ComponentFactoryBase {
  public:
    static uint32_t nameHash(std::string_view name) noexcept;
    static std::size_t bucketOf(std::string_view name, std::size_t buckets) noexcept;
    // Bucket count of a copy holding `count` names.
    static std::size_t bucketsForCopy(std::size_t count) noexcept;

    // Current bucket count of the name table (for tests of the enumeration rule).
    std::size_t bucketCount() const;
    // Names of the name table in enumeration order.
    std::vector<std::string> enumerationOrder() const;
    bool contains(std::string_view name) const;

    std::string createDelimitedList(std::string_view preferred,
                                    const std::vector<std::string>& excluded = {}) const;
    std::string order(const std::vector<std::string>& names);
    void removeAllBut(std::string_view names);
    std::vector<std::string> toArray() const;

    // The factory's lock; the transport holds it around createDelimitedList when it builds a
    // proposal. Re-entrant.
    std::recursive_mutex& mutex() const { return *mutex_; }
    const ComponentFactoryOwner* owner() const noexcept { return owner_; }

  protected:
    struct Entry {
        std::string name;
        std::shared_ptr<const void> factory;
        uint64_t sequence;  // insertion order into this table
    };

    explicit ComponentFactoryBase(const ComponentFactoryOwner* owner);
    ComponentFactoryBase(ComponentFactoryBase&& other) noexcept;
    ComponentFactoryBase& operator=(ComponentFactoryBase&& other) noexcept;
    ~ComponentFactoryBase() = default;

    void addNames(const std::vector<std::string>& names, std::shared_ptr<const void> factory);
    // The registered factory, or null.
    std::shared_ptr<const void> find(std::string_view name) const;
    void copyInto(ComponentFactoryBase& target) const;
    // Entries of the name table in enumeration order.
    std::vector<const Entry*> enumerate() const;
    void removeFromPreferences(std::string_view name);
    void setPreferences(std::vector<std::string> names);

  private:
    void insert(std::string name, std::shared_ptr<const void> factory);

    const ComponentFactoryOwner* owner_;
    std::unique_ptr<std::recursive_mutex> mutex_;
    std::vector<Entry> entries_;
    std::size_t buckets_ = 16;
    uint64_t nextSequence_ = 0;
    std::vector<std::string> preferences_;
};

// The table of one kind of component (ciphers of one direction, MACs, digests, public keys,
// compression methods, key exchanges) with its preference order.
//
// The registry fills its own tables once and hands out clone()s; a connection context ranks and
// trims its copies freely, since copies never share their lists. Instance factories are shared
// between copies (they are stateless). `owner` may be null (nothing is never-advertised); it
// must outlive the factory.
template <class T>
class ComponentFactory : public ComponentFactoryBase {
  public:
    using InstanceFactory = ComponentInstanceFactory<T>;

    explicit ComponentFactory(const ComponentFactoryOwner* owner = nullptr)
        : ComponentFactoryBase(owner) {}
    ComponentFactory(ComponentFactory&&) noexcept = default;
    ComponentFactory& operator=(ComponentFactory&&) noexcept = default;

    // Registers the factory under each of its names. A name registered before keeps its place
    // in the preference list and in the enumeration order; the new factory replaces the old.
    void add(std::shared_ptr<const InstanceFactory> factory) {
        auto names = factory->getKeys();
        addNames(names, std::shared_ptr<const void>(std::move(factory)));
    }

    // An independent copy: later changes to either do not reach the other.
    ComponentFactory clone() const {
        ComponentFactory copy(owner());
        copyInto(copy);
        return copy;
    }

    // A new instance of the named algorithm, owned by the caller. SshException reason 7
    // "<name> is not supported" for an unknown name; a failure of create() becomes
    // SshException reason 5 with the failure's message and the failure as cause.
    std::unique_ptr<T> getInstance(std::string_view name) const {
        auto factory = std::static_pointer_cast<const InstanceFactory>(find(name));
        if (!factory) {
            throw SshException(std::string(name) + " is not supported",
                               SshException::UNSUPPORTED_ALGORITHM);
        }
        try {
            return factory->create();
        } catch (...) {
            throw SshException(std::current_exception());
        }
    }

    // Keeps the components of at least `level` and makes the preference list their names in
    // priority order, highest first; equal priorities keep the name table's enumeration order.
    // Names below the level leave the preference list but stay in the name table. A failure of
    // getInstance propagates; SshException reason 4 "No algorithms supported" when nothing is
    // left.
    void configureSecurityLevel(
        SecurityLevel level) requires std::derived_from<T, SecureComponent> {
        struct Kept {
            std::string name;
            int32_t priority;
        };
        std::vector<Kept> kept;
        for (const Entry* entry : enumerate()) {
            auto instance = getInstance(entry->name);
            const SecureComponent& component = *instance;
            if (component.getSecurityLevel() < level) {
                std::lock_guard lock(mutex());
                removeFromPreferences(entry->name);
            } else {
                kept.push_back({entry->name, component.getPriority()});
            }
        }
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Kept& a, const Kept& b) { return a.priority > b.priority; });
        if (kept.empty()) {
            throw SshException("No algorithms supported", SshException::BAD_API_USAGE);
        }
        std::vector<std::string> names;
        names.reserve(kept.size());
        for (auto& k : kept) {
            names.push_back(std::move(k.name));
        }
        setPreferences(std::move(names));
    }
};

}  // namespace tarnwell::ssh
