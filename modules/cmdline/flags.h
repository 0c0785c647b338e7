// Typed command-line flags. A flag writes its value straight into the caller's
// variable and remembers whether the command line gave it ("changed").
//
//   std::string id;
//   int64_t n = 0;
//   cmd.Flags().Text(&id, "id", "node id").Required();
//   cmd.Flags().Int(&n, "n", "how many");
//   cmd.PersistentFlags().Text(&user, "username", "user name").Short('u');
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace zerra::cmdline {

enum class FlagKind { kText, kTextList, kCommaList, kBool, kInt, kFloat, kDuration };

class Flag {
 public:
  using Setter = std::function<Err(std::string_view value, bool first)>;
  Flag(FlagKind kind, std::string name, std::string usage, std::string default_text, Setter set);

  // Builders: a one-letter form (-u value, -uvalue) and the required mark.
  Flag& Short(char letter);
  Flag& Required();

  const std::string& Name() const { return name_; }
  char Shorthand() const { return short_; }
  const std::string& Usage() const { return usage_; }
  FlagKind Kind() const { return kind_; }
  bool IsRequired() const { return required_; }
  // Given on the command line (an empty value counts).
  bool Changed() const { return changed_; }
  // The default as help shows it; empty when there is nothing worth showing.
  const std::string& DefaultText() const { return default_text_; }
  // The value's type word in help ("string", "int", ...); empty for a bool.
  std::string TypeWord() const;

  // Parses and stores one occurrence. A list's first occurrence replaces its default.
  Err Set(std::string_view value);

 private:
  FlagKind kind_;
  std::string name_;
  std::string usage_;
  std::string default_text_;
  Setter set_;
  char short_ = 0;
  bool required_ = false;
  bool changed_ = false;
};

class FlagSet {
 public:
  // A text; a later occurrence wins.
  Flag& Text(std::string* dst, std::string name, std::string usage, std::string def = {});
  // One value per occurrence, each taken whole.
  Flag& TextList(std::vector<std::string>* dst, std::string name, std::string usage,
                 std::vector<std::string> def = {});
  // Each occurrence split at commas, with double quotes as in comma-separated values.
  Flag& CommaList(std::vector<std::string>* dst, std::string name, std::string usage,
                  std::vector<std::string> def = {});
  // --x or --x=v (1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False); never a separate word.
  Flag& Bool(bool* dst, std::string name, std::string usage, bool def = false);
  // Signed 64-bit: decimal, or with a 0x, 0o or 0b prefix.
  Flag& Int(int64_t* dst, std::string name, std::string usage, int64_t def = 0);
  Flag& Float(double* dst, std::string name, std::string usage, double def = 0);
  // "1m30s", "500ms", ...
  Flag& Duration(std::chrono::nanoseconds* dst, std::string name, std::string usage,
                 std::chrono::nanoseconds def = {});

  Flag* Find(std::string_view name) const;
  Flag* FindShort(char letter) const;
  // In the order added.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Value parsers, shared with commands that read such values from elsewhere.
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s);
Result<double> ParseFloat(std::string_view s);
// One line of comma-separated values ("" gives no values).
Result<std::vector<std::string>> SplitCommaValues(std::string_view s);

}  // namespace zerra::cmdline
