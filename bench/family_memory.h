#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lumaro::bench {

// Memory of this process and its decoder processes together, sampled every 10 ms from the
// moment it is made. Two peaks: resident memory summed over the processes (what a process
// list shows; libraries that several processes share count once per process), and
// proportional memory (shared pages split between those that share them: what the machine
// actually gave).
class FamilyMemory {
public:
    FamilyMemory()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  long resident = 0, proportional = 0;
                  const auto add = [&](const std::string& pid) {
                      resident += field_kb("/proc/" + pid + "/status", "VmRSS:");
                      proportional += field_kb("/proc/" + pid + "/smaps_rollup", "Pss:");
                  };
                  add("self");
                  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                      std::ifstream children(task.path() / "children");
                      for (std::string child; children >> child;) add(child);
                  }
                  peak_resident_kb_ = std::max(peak_resident_kb_.load(), resident);
                  peak_proportional_kb_ = std::max(peak_proportional_kb_.load(), proportional);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    double peak_mb() const { return static_cast<double>(peak_resident_kb_.load()) / 1024.0; }
    double peak_proportional_mb() const {
        return static_cast<double>(peak_proportional_kb_.load()) / 1024.0;
    }

private:
    static long field_kb(const std::string& file, const char* name) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(name)) return std::stol(line.substr(std::string(name).size()));
        }
        return 0;
    }

    std::atomic<long> peak_resident_kb_{0};
    std::atomic<long> peak_proportional_kb_{0};
    std::jthread sampler_;
};

}  // namespace lumaro::bench
