// The peak thread count of the process while a benchmark step runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>
#include <thread>

namespace zerra::bench {

inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// The process's threads grouped by name, largest group first: "16 zerra-tasks, 9 grpc_global_tim, ...".
inline std::string ThreadsByName() {
  std::map<std::string, int> count;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++count[name];
  }
  std::vector<std::pair<int, std::string>> groups;
  for (const auto& [name, n] : count) groups.emplace_back(n, name);
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [n, name] : groups) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  return out;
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
