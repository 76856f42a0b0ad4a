/*
 * A map of limited size made of two structures: a list holds the entries in order of insertion,
 * and an index maps each key to its list node. List iterators stay valid while other nodes come
 * and go, so the index can keep them. Both must change together under the lock.
 */
#include "pipeline/render_cache.h"

#include <utility>

namespace lumaro {

PayloadPtr RenderCache::look_up(const CacheKey& key) const {
    std::lock_guard guard(lock_);
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second->second;
}

bool RenderCache::contains(const CacheKey& key) const {
    std::lock_guard guard(lock_);
    return index_.contains(key);
}

void RenderCache::store(const CacheKey& key, PayloadPtr record) {
    // Records that leave the cache are released after the lock is dropped: freeing a
    // picture calls into the image library, which never runs under the cache lock.
    PayloadPtr evicted;
    PayloadPtr replaced;
    {
        std::lock_guard guard(lock_);
        // With capacity 0 the first store finds nothing to evict and still keeps its entry; the
        // next one evicts it.
        if (!order_.empty() && order_.size() >= capacity_) {
            evicted = std::move(order_.front().second);
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        // Searched after the eviction: with A, B in a cache of 2, storing A drops it and appends
        // it anew, giving B, A.
        if (auto it = index_.find(key); it != index_.end()) {
            replaced = std::exchange(it->second->second, std::move(record));
        } else {
            order_.emplace_back(key, std::move(record));
            index_.emplace(key, std::prev(order_.end()));
        }
    }
}

void RenderCache::clear() {
    Order dropped;
    {
        std::lock_guard guard(lock_);
        dropped.swap(order_);
        index_.clear();
    }
}

std::size_t RenderCache::size() const {
    std::lock_guard guard(lock_);
    return order_.size();
}

std::vector<CacheKey> RenderCache::keys_in_order() const {
    std::lock_guard guard(lock_);
    std::vector<CacheKey> keys;
    for (const auto& [key, record] : order_) keys.push_back(key);
    return keys;
}

}  // namespace lumaro
