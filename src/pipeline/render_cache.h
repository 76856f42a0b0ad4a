#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pipeline/image_payload.h"

namespace lumaro {

// Fitted pictures keyed by path and box, shared by the UI thread and the workers.
// Eviction is first in, first out: a look-up does not refresh a key's place, and
// replacing a present key keeps its place. Every operation is one critical section.
class RenderCache {
public:
    explicit RenderCache(std::size_t capacity) : capacity_(capacity) {}

    // The stored record, or null; the order is unchanged.
    PayloadPtr look_up(const CacheKey& key) const;
    bool contains(const CacheKey& key) const;
    // When `capacity` or more entries are held, the earliest is removed first, even if
    // `key` is present: a replace into a full cache leaves one entry fewer.
    void store(const CacheKey& key, PayloadPtr record);
    void clear();

    std::size_t size() const;
    std::vector<CacheKey> keys_in_order() const;

private:
    using Order = std::list<std::pair<CacheKey, PayloadPtr>>;

    mutable std::mutex lock_;
    const std::size_t capacity_;
    Order order_;
    std::unordered_map<CacheKey, Order::iterator, CacheKeyHash> index_;
};

}  // namespace lumaro
