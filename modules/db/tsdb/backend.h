// The three interfaces a time-series backend implements: one provider per server
// connection, one database handle per open database, one collection handle per
// open collection. Operations are in slot order; every one takes the flag
// `useTimeout` last, and a backend applies its time limits only when it is set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "modules/db/tsdb/query.h"
#include "modules/db/tsdb/record.h"

namespace zerra::tsdb {

// Points of one batch write; the caller keeps them alive for the call.
using PointRefs = std::span<const Point* const>;

class collectionHandle {
 public:
  virtual ~collectionHandle() = default;
  // Into this collection; the point's Measurement is not read.
  virtual Err addDataPoint(const Point& pt, bool useTimeout) = 0;
  virtual Err addDataPoints(PointRefs pts, bool useTimeout) = 0;
  virtual Result<uint64_t> countDataPoints(const Query& query, bool useTimeout) = 0;
  virtual Result<uint64_t> countDataPointsFromJson(std::string_view queryJson, bool useTimeout) = 0;
  // Tag values compare for equality.
  virtual Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) = 0;
  // The backend's own answer to a text in its own language, unconverted.
  virtual Result<json::Value> findDataPointsBySyntax(std::string_view syntax, bool useTimeout) = 0;
  virtual Result<QueryResult> findDataPointsFromJson(std::string_view queryJson, bool useTimeout) = 0;
  // Tag values are regular expressions.
  virtual Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) = 0;
  virtual Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view queryJson,
                                                              bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view queryJson,
                                                               bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view queryJson,
                                                                        bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax,
                                                                 bool useTimeout) = 0;
};

// A collection handle whose *FromJson operations read the query with
// NewQueryFromJsonBytes (its failure returned unchanged) and call the plain one.
class queryFromJsonHandle : public collectionHandle {
 public:
  Result<uint64_t> countDataPointsFromJson(std::string_view text, bool t) override {
    return fromJson(text, [&](const Query& q) { return countDataPoints(q, t); });
  }
  Result<QueryResult> findDataPointsFromJson(std::string_view text, bool t) override {
    return fromJson(text, [&](const Query& q) { return findDataPoints(q, t); });
  }
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view text, bool t) override {
    return fromJson(text, [&](const Query& q) { return findDataPointsWithRegex(q, t); });
  }
  Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view text, bool t) override {
    return fromJson(text, [&](const Query& q) { return findPivotDataPoints(q, t); });
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view text, bool t) override {
    return fromJson(text, [&](const Query& q) { return findPivotDataPointsWithRegex(q, t); });
  }

 private:
  template <typename Run>
  static auto fromJson(std::string_view text, Run&& run) -> decltype(run(Query{})) {
    auto q = NewQueryFromJsonBytes(text);
    if (!q) return Fail(q.error());
    return run(*q);
  }
};

class dbHandle {
 public:
  virtual ~dbHandle() = default;
  // Into the collection its Measurement names (where the backend keeps collections).
  virtual Err addDataPoint(const Point& pt, bool useTimeout) = 0;
  virtual Err addDataPoints(PointRefs pts, bool useTimeout) = 0;
  virtual Err addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) = 0;
  // Makes the collection, or opens it when it exists; options may be absent.
  virtual Result<std::shared_ptr<collectionHandle>> createCollection(std::string_view name,
                                                                     const CollOptions* options,
                                                                     bool useTimeout) = 0;
  virtual Err deleteCollection(std::string_view name, bool useTimeout) = 0;
  virtual Err deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view syntax,
                                                                 bool useTimeout) = 0;
  virtual Result<std::vector<RetentionPolicy>> getRetentionPolicies(std::string_view name,
                                                                    bool useTimeout) = 0;
};

class dbProviderHandle {
 public:
  virtual ~dbProviderHandle() = default;
  virtual Result<std::shared_ptr<dbHandle>> ConnectDB(std::string_view name, bool useTimeout) = 0;
  virtual Err DisConnectDB(bool useTimeout) = 0;
  // Never called by the front objects.
  virtual Err DropDB(std::string_view name, bool useTimeout) = 0;
};

}  // namespace zerra::tsdb
