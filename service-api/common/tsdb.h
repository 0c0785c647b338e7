// A plug-in's time-series databases. Points and queries are made by the handles
// (NewPoint, NewQuery): the store accepts only its own implementations of TSPoint
// and TSQuery.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/timeval.h"

namespace zerra::commonapi {

// Milliseconds since the Unix epoch.
using TSTime = int64_t;
// Any value as the backend delivers it (number, text, boolean, ...).
using TSSampleValue = json::Value;

struct TSSamplePoint {
  TSTime Timestamp = 0;
  TSSampleValue Value{};

  friend bool operator==(const TSSamplePoint&, const TSSamplePoint&) = default;
};

struct TSSamples {
  std::map<std::string, std::string> Tags{};
  std::vector<TSSamplePoint> Values{};

  friend bool operator==(const TSSamples&, const TSSamples&) = default;
};

// Series key -> samples.
using TSMatrix = std::map<std::string, TSSamples>;

struct TSQueryResult {
  std::map<std::string, TSMatrix> Results{};  // field name -> series

  friend bool operator==(const TSQueryResult&, const TSQueryResult&) = default;
};

// Rows of column name -> value.
using TSPivotQueryResult = std::vector<std::map<std::string, json::Value>>;

struct TSRetentionPolicy {
  std::string Duration{};
  std::string ShardGroupDuration{};
  std::string Name{};
  int64_t Replicas = 0;
  std::string CollName{};

  friend bool operator==(const TSRetentionPolicy&, const TSRetentionPolicy&) = default;
};

struct TSMongoOptions {
  std::string TimeField{};
  std::vector<std::string> Indexes{};
  std::string MetaField{};
  std::string Granularity{};
  std::string Expired{};

  friend bool operator==(const TSMongoOptions&, const TSMongoOptions&) = default;
};

struct TSFileDBOptions {
  int64_t Retention = 0;  // minutes

  friend bool operator==(const TSFileDBOptions&, const TSFileDBOptions&) = default;
};

struct TSCollOptions {
  TSMongoOptions MongoTsOpts{};
  TSFileDBOptions TSFileDBOpts{};
};

class TSPoint {
 public:
  virtual ~TSPoint() = default;

  virtual void AddField(const std::string& fieldName, const json::Value& fieldValue) = 0;
  virtual void AddFields(const std::map<std::string, json::Value>& fields) = 0;
  virtual void AddTag(const std::string& tagName, const std::string& tagValue) = 0;
  virtual void AddTags(const std::map<std::string, std::string>& tags) = 0;
  virtual void DeleteField(const std::string& name) = 0;
  virtual void DeleteFields(const std::vector<std::string>& names) = 0;
  virtual void DeleteTag(const std::string& name) = 0;
  virtual void DeleteTags(const std::vector<std::string>& names) = 0;
  virtual void ResetMeasurement() = 0;
  virtual void ResetRPName() = 0;
  virtual void ResetTime() = 0;
  virtual void SetMeasurement(const std::string& measurement) = 0;
  virtual void SetRPName(const std::string& rpName) = 0;
  virtual void SetTime(const Time& t) = 0;
};

class TSQuery {
 public:
  virtual ~TSQuery() = default;

  // A tag value is a text, or a list of texts of which any may match.
  virtual Err AddTag(const std::string& tagName, const json::Value& tagValue) = 0;
  virtual Err AddTags(const std::vector<std::string>& tagNames,
                      const std::vector<json::Value>& tagValues) = 0;
  virtual Err DeleteTag(const std::string& name) = 0;
  virtual Err DeleteTags(const std::vector<std::string>& names) = 0;
  virtual Err ResetRPName() = 0;
  virtual void ResetStart() = 0;
  virtual void ResetStep() = 0;
  virtual void ResetStop() = 0;
  virtual void SetDesc() = 0;
  virtual void SetField(const std::string& field) = 0;
  virtual void SetLimit(uint64_t n) = 0;
  virtual Err SetPage(int page) = 0;
  virtual Err SetRPName(const std::string& rpName) = 0;
  virtual void SetStart(const Time& start) = 0;
  // A whole number followed by d, h, m or s.
  virtual Err SetStep(const std::string& step) = 0;
  virtual void SetStop(const Time& stop) = 0;
};

class TSCollection {
 public:
  virtual ~TSCollection() = default;

  virtual Err AddDataPoint(const TSPoint& pt) = 0;
  virtual Err AddDataPoints(const std::vector<std::shared_ptr<TSPoint>>& pts) = 0;
  virtual Result<uint64_t> CountDataPoints(const TSQuery& query) = 0;
  virtual Result<uint64_t> CountDataPointsFromJson(const std::string& queryJson) = 0;
  virtual Result<TSQueryResult> FindDataPoints(const TSQuery& query) = 0;
  // The backend's own answer to a query in its own language, unconverted. The text
  // runs as that language as it is: never compose it from outside input.
  virtual Result<json::Value> FindDataPointsBySyntax(const std::string& syntax) = 0;
  virtual Result<TSQueryResult> FindDataPointsFromJson(const std::string& queryJson) = 0;
  virtual Result<TSQueryResult> FindDataPointsWithRegex(const TSQuery& query) = 0;
  virtual Result<TSQueryResult> FindDataPointsWithRegexFromJson(const std::string& queryJson) = 0;
  // Rows of a query in the backend's own language; as with FindDataPointsBySyntax the
  // text runs as it is, so never compose it from outside input.
  virtual Result<TSPivotQueryResult> FindInfluxv2PivotDataPoints(const std::string& syntax) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPoints(const TSQuery& query) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsFromJson(const std::string& queryJson) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsWithRegex(const TSQuery& query) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsWithRegexFromJson(const std::string& queryJson) = 0;
  virtual std::shared_ptr<TSPoint> NewPoint() = 0;
  virtual std::shared_ptr<TSQuery> NewQuery() = 0;
};

class TSDBHandler {
 public:
  virtual ~TSDBHandler() = default;

  virtual Err AddDataPoint(const TSPoint& pt, bool useTimeout) = 0;
  virtual Err AddDataPoints(const std::vector<std::shared_ptr<TSPoint>>& pts, bool useTimeout) = 0;
  virtual Err AddRetentionPolicies(const std::vector<TSRetentionPolicy>& policies) = 0;
  virtual Err DeleteCollection(const std::string& name) = 0;
  virtual Err DeleteRetentionPolicies(const std::vector<TSRetentionPolicy>& policies) = 0;
  virtual Result<std::shared_ptr<TSCollection>> FindOrCreateCollection(
      const std::string& name, const std::optional<TSCollOptions>& options) = 0;
  virtual Result<std::vector<std::string>> ListCollections() = 0;
  virtual std::shared_ptr<TSPoint> NewPoint() = 0;
};

}  // namespace zerra::commonapi
