// A value that readers take as a whole and writers replace as a whole: readers hold
// a snapshot that never changes, writers publish a new one.
//
//   Published<std::vector<std::string>> roots;
//   auto now = roots.load();          // keep it while reading it
//   roots.store(std::make_shared<const std::vector<std::string>>(next));
//
// A mutex rather than std::atomic<std::shared_ptr>: this toolchain's atomic
// shared_ptr releases its internal lock after a read without release ordering, so
// a read and a later store race as far as the memory model goes.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zerra {

template <class T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard g(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard g(mu_);
      value_.swap(value);
    }
    // The old value, if this was its last holder, is freed outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace zerra
