/*
 * Keeps the messages of stopped decodes in a short queue and gives one back only for the same file
 * under the same service generation.
 */
#include "pipeline/limit_memo.h"

#include "pipeline/decoder_service.h"

namespace lumaro {

FileIdentity FileIdentity::of(const struct stat& info) {
    // 2 s and 5 ns become 2,000,000,005, so two writes within one second can still differ.
    const auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    return {info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

namespace {

unsigned now() { return DecoderService::current().generation(); }

}  // namespace

std::optional<std::string> LimitMemo::recall(const FileIdentity& file) const {
    const auto under = now();
    std::lock_guard guard(mutex_);
    for (const auto& stopped : stopped_) {
        if (stopped.file == file && stopped.under == under) return stopped.message;
    }
    return std::nullopt;
}

void LimitMemo::remember(const FileIdentity& file, std::string message) {
    const auto under = now();
    std::lock_guard guard(mutex_);
    // At 64 entries the oldest goes, even if its generation is still current; outdated ones leave
    // only this way.
    if (stopped_.size() >= kCapacity) stopped_.pop_front();
    stopped_.push_back({file, std::move(message), under});
}

LimitMemo& limit_memo() { return DecoderService::current().memo(); }

}  // namespace lumaro
