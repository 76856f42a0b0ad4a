#include "pipeline/limit_memo.h"

namespace lumaro {

FileIdentity FileIdentity::of(const struct stat& info) {
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    return {info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

std::optional<std::string> LimitMemo::recall(const FileIdentity& file) const {
    std::lock_guard guard(mutex_);
    for (const auto& [identity, message] : stopped_) {
        if (identity == file) return message;
    }
    return std::nullopt;
}

void LimitMemo::remember(const FileIdentity& file, std::string message) {
    std::lock_guard guard(mutex_);
    if (stopped_.size() >= kCapacity) stopped_.pop_front();
    stopped_.emplace_back(file, std::move(message));
}

void LimitMemo::clear() {
    std::lock_guard guard(mutex_);
    stopped_.clear();
}

LimitMemo& limit_memo() {
    static LimitMemo memo;
    return memo;
}

}  // namespace lumaro
