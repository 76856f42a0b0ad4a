#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace lumaro {

// One decoder process: its pid and the viewer's end of its socket. Started with /dev/null for
// its standard streams (its standard error kept under sanitizers, which report there), in a
// session of its own, with default signal handling and only the environment given. Ending it
// kills it before reaping, so that a decoder which has closed its socket but runs on cannot
// outlive its owner.
class DecoderProcess {
public:
    // Throws std::runtime_error with the reason when the process cannot be started.
    DecoderProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~DecoderProcess();
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;

    pid_t pid() const { return pid_; }
    int socket() const { return socket_.get(); }
    // Whether it has died (and waits to be reaped) without having been ended here.
    bool died() const;
    // Kills and reaps it once; later calls return the same wait status.
    int end();

private:
    pid_t pid_ = -1;
    UniqueFd socket_;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace lumaro
