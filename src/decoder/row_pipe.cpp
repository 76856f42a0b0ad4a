/*
 * Moves rows from the calling thread to a worker through a fixed set of blocks, passed around by
 * index: free_, then filling_, then ready_, then the worker, and back to free_. The lock guards
 * the two lists and the flags, not the row bytes, because an index is held by one side at a time.
 * When blocks_ is empty there is no worker, and push() calls the fitter directly.
 */
#include "decoder/row_pipe.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace lumaro::decoder {

RowPipe::RowPipe(RowFitter& fitter, std::size_t row_bytes, bool threaded)
    : fitter_(fitter), row_bytes_(row_bytes) {
    const std::size_t block_budget = kBudgetBytes / kBlocks;
    if (!threaded || row_bytes == 0 || row_bytes > block_budget) return;
    // A third of the budget is 699,050 bytes: rows of 24,000 bytes would fit 29 times and are
    // capped at 16, rows of 100,000 bytes go 6 a block.
    rows_a_block_ = static_cast<int>(std::min<std::size_t>(block_budget / row_bytes, kMostRowsABlock));
    blocks_.resize(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        blocks_[static_cast<std::size_t>(i)].rows.resize(row_bytes * static_cast<std::size_t>(rows_a_block_));
        free_.push_back(i);
    }
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        blocks_.clear();  // no thread to be had (the decoder's task limit): fitted as they come
    }
}

RowPipe::~RowPipe() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void RowPipe::push(const std::uint8_t* row) {
    if (blocks_.empty()) {
        fitter_.push(row);
        return;
    }
    // The lock is taken once a block, not once a row, so a filter failure surfaces here only when
    // the next block is needed.
    if (filling_ < 0) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !free_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        filling_ = free_.back();
        free_.pop_back();
    }
    Block& block = blocks_[static_cast<std::size_t>(filling_)];
    std::memcpy(block.rows.data() + row_bytes_ * static_cast<std::size_t>(block.count), row, row_bytes_);
    if (++block.count == rows_a_block_) hand_over();
}

void RowPipe::hand_over() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ready_.push_back(filling_);
    }
    filling_ = -1;
    changed_.notify_all();
}

void RowPipe::finish() {
    if (blocks_.empty()) return;
    // The last block is usually only partly full.
    if (filling_ >= 0) hand_over();
    std::unique_lock<std::mutex> hold(lock_);
    // ready_ empties before its last block is fitted, hence busy_ as well.
    changed_.wait(hold, [this] { return (ready_.empty() && !busy_) || failure_; });
    if (failure_) std::rethrow_exception(failure_);
}

void RowPipe::work() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        changed_.wait(hold, [this] { return !ready_.empty() || stopping_; });
        // Tested before ready_, so blocks still queued are dropped.
        if (stopping_) return;
        const int index = ready_.front();
        ready_.erase(ready_.begin());
        busy_ = true;
        hold.unlock();
        Block& block = blocks_[static_cast<std::size_t>(index)];
        std::exception_ptr failure;
        try {
            for (int i = 0; i < block.count; ++i) {
                fitter_.push(block.rows.data() + row_bytes_ * static_cast<std::size_t>(i));
            }
        } catch (...) {
            // An exception leaving the thread's function would terminate the process.
            failure = std::current_exception();
        }
        // Reset while the index is still the worker's alone.
        block.count = 0;
        hold.lock();
        busy_ = false;
        free_.push_back(index);
        if (failure) failure_ = failure;
        changed_.notify_all();
        if (failure_) return;
    }
}

}  // namespace lumaro::decoder
