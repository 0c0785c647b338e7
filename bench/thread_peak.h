// The peak thread count of the process while a benchmark step runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zerra::bench {

inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// Samples the process's thread count every millisecond until destroyed; keeps the peak.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), ProcessThreads());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  int peak() const { return peak_; }

 private:
  std::atomic<int> peak_{0};
  std::jthread sampler_;
};

}  // namespace zerra::bench
