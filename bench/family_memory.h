#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lumaro::bench {

// Resident memory of this process and its decoder processes together, sampled every 10 ms
// from the moment it is made; the peak is what a user's machine had to give.
class FamilyMemory {
public:
    FamilyMemory()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  long total = resident_kb("self");
                  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                      std::ifstream children(task.path() / "children");
                      for (std::string child; children >> child;) total += resident_kb(child);
                  }
                  peak_kb_ = std::max(peak_kb_.load(), total);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    double peak_mb() const { return static_cast<double>(peak_kb_.load()) / 1024.0; }
    void reset() { peak_kb_ = 0; }

private:
    static long resident_kb(const std::string& pid) {
        std::ifstream status("/proc/" + pid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return 0;
    }

    std::atomic<long> peak_kb_{0};
    std::jthread sampler_;
};

}  // namespace lumaro::bench
