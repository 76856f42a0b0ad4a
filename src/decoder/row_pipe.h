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
    static constexpr int kRowsABlock = 16;
    static constexpr int kBlocks = 3;
    struct Block {
        std::vector<std::uint8_t> rows;
        int count = 0;
    };

    void hand_over();  // the block being filled goes to the filter
    void work();

    RowFitter& fitter_;
    std::size_t row_bytes_;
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
