// The error value of every operation: empty (no error), a plain text, a text that
// wraps one or more other errors, or a structured record (errors::Error).
//
//   zerra::Err Save();                       // an error alone
//   zerra::Result<Conf> Load();              // a value or an error
//
// Sentinels are errors made once (`static const Err kNotFound = Err::New(...)`);
// `Is` matches them by identity anywhere in the wrap tree.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerra {

// A structured error record that an Err can carry. The record stays reachable
// through every error that wraps it, and may be adopted (changed) in place.
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  virtual std::string Text() const = 0;
};

class Err {
 public:
  Err() = default;

  // A plain text error.
  static Err New(std::string text);
  // An error with its own text that keeps `inner` (one or more) reachable for matching.
  static Err Wrap(std::string text, Err inner);
  static Err Wrap(std::string text, std::vector<Err> inner);
  // An error that is the record itself: its text is the record's text at the time asked.
  static Err FromRecord(std::shared_ptr<ErrorRecord> record);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text ("" for no error).
  std::string Message() const;
  // The errors this one wraps, in order.
  const std::vector<Err>& Wrapped() const;

  // True when `target` (a sentinel) is this error or any error it wraps.
  bool Is(const Err& target) const;

  // The record this error is, or the first record found in what it wraps (depth first).
  std::shared_ptr<ErrorRecord> Record() const;
  template <class R>
  std::shared_ptr<R> As() const {
    return std::dynamic_pointer_cast<R>(FindRecord([](const ErrorRecord& r) {
      return dynamic_cast<const R*>(&r) != nullptr;
    }));
  }

  // Identity: the same error value (copies share it).
  friend bool operator==(const Err& a, const Err& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<ErrorRecord> record;
    std::vector<Err> wrapped;
  };
  template <class F>
  std::shared_ptr<ErrorRecord> FindRecord(F&& match) const {
    if (!node_) return nullptr;
    if (node_->record && match(*node_->record)) return node_->record;
    for (const auto& w : node_->wrapped)
      if (auto r = w.FindRecord(match)) return r;
    return nullptr;
  }
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Err>;

// Shorthand for returning an error from a Result-returning function.
inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }

}  // namespace zerra
