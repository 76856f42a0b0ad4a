#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder/row_fitter.h"

namespace lumaro::decoder {

// Hands a reader's rows to a RowFitter on a thread of its own, so that the filter works on the
// last rows while the reader decodes the next ones: with two processors, a fit costs about
// the reading alone. Without a second thread (one asked for, or none to be had) the rows are
// fitted as they come. A pipe dropped before finish() stops its thread and fits no more.
// The rows in flight are bounded by bytes, not by count: a block holds as many rows as fit in
// its share of kBudgetBytes, up to kMostRowsABlock, and rows too wide for even one a block are
// fitted as they come, so that a picture of a million pixels by one costs no more than a photo.
class RowPipe {
public:
    RowPipe(RowFitter& fitter, std::size_t row_bytes, bool threaded);
    ~RowPipe();
    RowPipe(const RowPipe&) = delete;
    RowPipe& operator=(const RowPipe&) = delete;

    void push(const std::uint8_t* row);  // copies the row
    // Waits until every row pushed is fitted; rethrows what the filter threw.
    void finish();

private:
    static constexpr int kMostRowsABlock = 16;
    static constexpr int kBlocks = 3;
    // A 24-megapixel photo's 16-row blocks (6,000 RGBA pixels a row) fit with room to spare.
    static constexpr std::size_t kBudgetBytes = std::size_t{2} << 20;
    struct Block {
        std::vector<std::uint8_t> rows;
        int count = 0;
    };

    void hand_over();  // the block being filled goes to the filter
    void work();

    RowFitter& fitter_;
    std::size_t row_bytes_;
    int rows_a_block_ = 0;
    std::vector<Block> blocks_;
    int filling_ = -1;  // the block the reader fills, or -1

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> free_, ready_;  // ready_ in order of rows
    bool stopping_ = false;
    bool busy_ = false;  // the filter holds a block
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace lumaro::decoder
