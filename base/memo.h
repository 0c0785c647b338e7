// A value worked out once from the record that holds it, for records that are never
// changed once published (a writer changes a copy and publishes that). A copy of the
// record starts with an empty memo, so a changed copy never shows its original's value;
// memos take no part in comparing records.
//
//   struct Node { std::string Name; Memo<std::string> Printed; };
//   const std::string& text = node->Printed.Get([&] { return Print(*node); });
#pragma once

#include <atomic>
#include <memory>

namespace zerra {

template <class T>
class Memo {
 public:
  Memo() = default;
  Memo(const Memo&) noexcept {}
  Memo& operator=(const Memo&) noexcept {
    Reset();
    return *this;
  }
  ~Memo() { Reset(); }
  friend bool operator==(const Memo&, const Memo&) { return true; }

  // The value `make` gives on the first call; threads that race here may each make it,
  // one value is kept. Valid while the memo lives and is not assigned to.
  template <class F>
  const T& Get(F&& make) const {
    if (const T* v = value_.load(std::memory_order_acquire)) return *v;
    auto made = std::make_unique<const T>(make());
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return *made.release();
    return *expected;
  }

 private:
  void Reset() { delete value_.exchange(nullptr, std::memory_order_acq_rel); }

  mutable std::atomic<const T*> value_{nullptr};
};

}  // namespace zerra
