// The filter of a time-series read, its builder operations and its JSON form.
//
//   auto q = tsdb::NewQueryFromJsonBytes(R"({"Start": "2024-03-15T09:00:00Z", "Limit": 10})");
//   if (!q) return q.error();
//   coll.FindDataPoints(*q);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/timeval.h"
#include "service-api/common/tsdb.h"

namespace zerra::tsdb {

// Which bounds of a TimeRange are set: 1 start, 2 stop, 4 step. Each backend
// says which combinations it serves.
using QueryType = uint8_t;
inline constexpr QueryType QueryLazy = 0;
inline constexpr QueryType QueryFromStart = 1;
inline constexpr QueryType QueryToEnd = 2;
inline constexpr QueryType QueryRange = 3;
inline constexpr QueryType QueryRangeWithStep = 7;
inline constexpr QueryType kStepSet = 4;

struct TimeRange {
  zerra::Time start{};
  zerra::Time stop{};
  std::chrono::nanoseconds step{0};
  QueryType bitmap = QueryLazy;

  friend bool operator==(const TimeRange& a, const TimeRange& b) {
    return a.start == b.start && a.start.Offset() == b.start.Offset() && a.stop == b.stop &&
           a.stop.Offset() == b.stop.Offset() && a.step == b.step && a.bitmap == b.bitmap;
  }
};

class Query : public commonapi::TSQuery {
 public:
  std::string field{};  // empty: every field
  TimeRange timeRange{};
  std::vector<std::string> tagNames{};
  std::vector<json::Value> tagValues{};  // paired with tagNames; a text or a list of texts
  std::string rpName{};                  // empty: the default policy
  bool desc = false;                     // newest first
  uint64_t limit = 0;                    // 0: no limit
  int page = 0;                          // zero-based page of `limit` points; -1: no paging

  // Appends the pair; the same name twice gives two filters.
  Err AddTag(const std::string& tagName, const json::Value& tagValue) override;
  // Appends the pairs in order of the values; on a bad value the pairs before it stay.
  Err AddTags(const std::vector<std::string>& tagNames, const std::vector<json::Value>& tagValues) override;
  // Removes the first pair of that name.
  Err DeleteTag(const std::string& name) override;
  // DeleteTag of each in order; the names before a failure stay removed.
  Err DeleteTags(const std::vector<std::string>& names) override;
  void SetField(const std::string& f) override { field = f; }
  void SetStart(const zerra::Time& start) override;
  void ResetStart() override;
  void SetStop(const zerra::Time& stop) override;
  void ResetStop() override;
  // A whole number followed by d, h, m or s; zero and negative steps are kept.
  Err SetStep(const std::string& step) override;
  void ResetStep() override;
  Err SetRPName(const std::string& rp) override;
  Err ResetRPName() override;
  void SetDesc() override { desc = true; }
  void SetLimit(uint64_t n) override { limit = n; }
  Err SetPage(int p) override;

  friend bool operator==(const Query& a, const Query& b) {
    return a.field == b.field && a.timeRange == b.timeRange && a.tagNames == b.tagNames &&
           a.tagValues == b.tagValues && a.rpName == b.rpName && a.desc == b.desc && a.limit == b.limit &&
           a.page == b.page;
  }
};

// Every member empty and page -1. A query made any other way must set its page.
Query NewQuery();

// The store's own query behind a boundary query, or null for a foreign one.
inline const Query* QueryOf(const commonapi::TSQuery& q) {
  return dynamic_cast<const Query*>(&q);
}

// Reads the JSON form: keys "Field", "Start", "Stop", "Step", "TagNames",
// "TagValues", "Desc", "Limit", "Page", "RP" in any letter case; unknown keys
// are ignored and null is the same as absent. A query read from JSON never pages.
Result<Query> NewQueryFromJsonBytes(std::string_view text);

// "90s", "15m", "2h", "7d" -> whole seconds.
Result<int64_t> timeStringToSeconds(std::string_view text);

// How many points come before the query's page: page x limit, refused when it
// does not fit in a signed 64-bit count (the largest offset the servers take).
Result<int64_t> PageOffset(const Query& q);

// The condition of each tag filter, in order, for the Influx languages: `one` of
// the name and the text, or for a list of texts each one joined with " or "
// between parentheses ("()" for an empty list). Other values are refused.
using TagCondition = std::function<Result<std::string>(const std::string& name, const std::string& value)>;
Result<std::vector<std::string>> TagConditions(const Query& q, const TagCondition& one);

}  // namespace zerra::tsdb
