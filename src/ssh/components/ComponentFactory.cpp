/*
 * Keeps a table of named factories and, separately, a list of names in order of preference.
 * Lookups go to the table, while proposals are built from the preference list, so a name can leave
 * the list and still be found. Entries sit in a plain vector in insertion order; the bucket count
 * serves only to compute a reproducible enumeration order. Public methods take the table's
 * recursive mutex, which lets them call one another while holding it.
 */
#include "ssh/components/ComponentFactory.h"

#include <algorithm>

namespace tarnwell::ssh {

// Bytes are read as unsigned char so that values above 127 do not turn negative. "ab" gives 31 *
// 97 + 98 = 3105.
uint32_t ComponentFactoryBase::nameHash(std::string_view name) noexcept {
    uint32_t h = 0;
    for (unsigned char c : name) {
        h = 31 * h + c;
    }
    return h;
}

// The mask works only when buckets is a nonzero power of two. "ab" hashes to 3105, whose upper
// half is zero, so with 16 buckets it lands in 3105 & 15 = 1.
std::size_t ComponentFactoryBase::bucketOf(std::string_view name, std::size_t buckets) noexcept {
    const uint32_t h = nameHash(name);
    return static_cast<std::size_t>(h ^ (h >> 16)) & (buckets - 1);
}

std::size_t ComponentFactoryBase::bucketsForCopy(std::size_t count) noexcept {
    if (count == 0) {
        return 16;
    }
    // ceil(count / 0.75) in integers.
    const std::size_t needed = (4 * count + 2) / 3;
    // Twelve names need 16 and get 16 buckets; thirteen need 18 and get 32.
    std::size_t b = 1;
    while (b < needed) {
        b <<= 1;
    }
    return b;
}

ComponentFactoryBase::ComponentFactoryBase(const ComponentFactoryOwner* owner)
    : owner_(owner), mutex_(std::make_unique<std::recursive_mutex>()) {}

// Moving takes no lock, so no other thread may be using either table. The source gets a new mutex
// because its methods dereference that pointer; it stays usable as an empty table.
ComponentFactoryBase::ComponentFactoryBase(ComponentFactoryBase&& other) noexcept
    : owner_(other.owner_),
      mutex_(std::move(other.mutex_)),
      entries_(std::move(other.entries_)),
      buckets_(other.buckets_),
      nextSequence_(other.nextSequence_),
      preferences_(std::move(other.preferences_)) {
    other.mutex_ = std::make_unique<std::recursive_mutex>();
    other.entries_.clear();
    other.preferences_.clear();
    other.buckets_ = 16;
}

ComponentFactoryBase& ComponentFactoryBase::operator=(ComponentFactoryBase&& other) noexcept {
    // Without this test, a self-move would end by clearing the table's own entries.
    if (this != &other) {
        owner_ = other.owner_;
        mutex_ = std::move(other.mutex_);
        entries_ = std::move(other.entries_);
        buckets_ = other.buckets_;
        nextSequence_ = other.nextSequence_;
        preferences_ = std::move(other.preferences_);
        other.mutex_ = std::make_unique<std::recursive_mutex>();
        other.entries_.clear();
        other.preferences_.clear();
        other.buckets_ = 16;
    }
    return *this;
}

// Callers hold the lock. A known name gets the new factory but keeps its sequence number, and so
// its place in the enumeration.
void ComponentFactoryBase::insert(std::string name, std::shared_ptr<const void> factory) {
    for (auto& e : entries_) {
        if (e.name == name) {
            e.factory = std::move(factory);
            return;
        }
    }
    entries_.push_back({std::move(name), std::move(factory), nextSequence_++});
    // With 16 buckets, the 12th name gives 48 > 48 and no growth; the 13th gives 52 > 48 and
    // doubles to 32.
    while (entries_.size() * 4 > buckets_ * 3) {
        buckets_ <<= 1;
    }
}

void ComponentFactoryBase::addNames(const std::vector<std::string>& names,
                                    std::shared_ptr<const void> factory) {
    std::lock_guard lock(*mutex_);
    for (const auto& name : names) {
        insert(name, factory);
        // Tested apart from the table: a name that was removed from the preferences is appended at
        // the end when added again.
        if (std::find(preferences_.begin(), preferences_.end(), name) == preferences_.end()) {
            preferences_.push_back(name);
        }
    }
}

std::shared_ptr<const void> ComponentFactoryBase::find(std::string_view name) const {
    std::lock_guard lock(*mutex_);
    for (const auto& e : entries_) {
        if (e.name == name) {
            return e.factory;
        }
    }
    return nullptr;
}

bool ComponentFactoryBase::contains(std::string_view name) const {
    return find(name) != nullptr;
}

// The pointers refer into entries_, so they hold only until the table is added to, overwritten or
// moved. A caller that must keep them valid against other threads holds the lock around their use.
std::vector<const ComponentFactoryBase::Entry*> ComponentFactoryBase::enumerate() const {
    std::lock_guard lock(*mutex_);
    std::vector<const Entry*> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
        out.push_back(&e);
    }
    const std::size_t b = buckets_;
    std::stable_sort(out.begin(), out.end(), [b](const Entry* x, const Entry* y) {
        const auto bx = bucketOf(x->name, b);
        const auto by = bucketOf(y->name, b);
        return bx != by ? bx < by : x->sequence < y->sequence;
    });
    return out;
}

std::vector<std::string> ComponentFactoryBase::enumerationOrder() const {
    std::vector<std::string> names;
    for (const Entry* e : enumerate()) {
        names.push_back(e->name);
    }
    return names;
}

std::size_t ComponentFactoryBase::bucketCount() const {
    std::lock_guard lock(*mutex_);
    return buckets_;
}

// Names are renumbered in the source's enumeration order, which then decides their order within
// the target's buckets. The bucket count may differ: five names added one by one sit in 16
// buckets, their copy in 8.
void ComponentFactoryBase::copyInto(ComponentFactoryBase& target) const {
    std::lock_guard lock(*mutex_);
    std::lock_guard targetLock(*target.mutex_);
    target.entries_.clear();
    target.nextSequence_ = 0;
    target.buckets_ = bucketsForCopy(entries_.size());
    for (const Entry* e : enumerate()) {
        target.entries_.push_back({e->name, e->factory, target.nextSequence_++});
    }
    target.preferences_ = preferences_;
}

void ComponentFactoryBase::removeFromPreferences(std::string_view name) {
    std::lock_guard lock(*mutex_);
    std::erase_if(preferences_, [name](const std::string& n) { return n == name; });
}

void ComponentFactoryBase::setPreferences(std::vector<std::string> names) {
    std::lock_guard lock(*mutex_);
    preferences_ = std::move(names);
}

// With preferences a, b, c and preferred b the result is "b,a,c". If preferred is not in the list,
// p equals its size, no index matches it and the order stays as it is. The excluded names are
// tested only against the others, not against preferred.
std::string ComponentFactoryBase::createDelimitedList(
    std::string_view preferred, const std::vector<std::string>& excluded) const {
    std::lock_guard lock(*mutex_);
    auto hidden = [this](std::string_view name) {
        return owner_ != nullptr && owner_->isNeverAdvertised(name);
    };
    const auto it = std::find(preferences_.begin(), preferences_.end(), preferred);
    const std::size_t p = it == preferences_.end()
                              ? preferences_.size()
                              : static_cast<std::size_t>(it - preferences_.begin());
    std::string text;
    if (p < preferences_.size() && !hidden(preferred)) {
        text = preferred;
    }
    for (std::size_t i = 0; i < preferences_.size(); ++i) {
        const std::string& name = preferences_[i];
        if (i == p || hidden(name) ||
            std::find(excluded.begin(), excluded.end(), name) != excluded.end()) {
            continue;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += name;
    }
    return text;
}

// Unknown names are dropped, and known names left out of the argument lose their preference. The
// new list is built aside, so the throw leaves the old one intact.
std::string ComponentFactoryBase::order(const std::vector<std::string>& names) {
    std::lock_guard lock(*mutex_);
    std::vector<std::string> list;
    for (const auto& name : names) {
        if (find(name)) {
            list.push_back(name);
        }
    }
    if (list.empty()) {
        throw SshException("No algorithms supported", SshException::BAD_API_USAGE);
    }
    preferences_ = std::move(list);
    return preferences_.front();
}

void ComponentFactoryBase::removeAllBut(std::string_view names) {
    std::lock_guard lock(*mutex_);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // start may equal the size after a trailing comma; substr then yields an empty piece, which is
    // skipped like the gap in "a,,b".
    while (start <= names.size()) {
        const std::size_t comma = names.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? names.size() : comma;
        const std::string_view piece = names.substr(start, end - start);
        if (!piece.empty() && find(piece)) {
            kept.push_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // Removal touches only preferences_, so the enumerated pointers stay valid, and the surviving
    // names keep their relative order. If nothing was kept, the list ends up empty without an
    // exception, unlike in order().
    for (const Entry* e : enumerate()) {
        if (std::find(kept.begin(), kept.end(), e->name) == kept.end()) {
            removeFromPreferences(e->name);
        }
    }
}

std::vector<std::string> ComponentFactoryBase::toArray() const {
    std::lock_guard lock(*mutex_);
    return preferences_;
}

}  // namespace tarnwell::ssh
