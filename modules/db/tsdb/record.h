// The records that pass through the time-series store: points, results,
// retention policies and collection options. The result records are the plug-in
// boundary's own, so results reach plug-ins without being converted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/timeval.h"
#include "service-api/common/tsdb.h"

namespace zerra::tsdb {

// Milliseconds since the Unix epoch.
using Time = commonapi::TSTime;
using SampleValue = commonapi::TSSampleValue;
using SamplePoint = commonapi::TSSamplePoint;
// One series: its tag set and its points.
using Samples = commonapi::TSSamples;
// Series key (the backend's form) -> series.
using Matrix = commonapi::TSMatrix;
// Field name -> series.
using QueryResult = commonapi::TSQueryResult;
// Rows of column name -> value; columns and rows are the backend's.
using PivotQueryResult = commonapi::TSPivotQueryResult;

inline QueryResult NewQueryResult() {
  return {};
}
inline Matrix NewMatrix() {
  return {};
}
inline Samples NewSamples() {
  return {};
}
inline PivotQueryResult NewPivotQueryResult() {
  return {};
}

// Which members a backend reads and the form of the durations are the backend's.
using RetentionPolicy = commonapi::TSRetentionPolicy;

// Options for making a collection; each backend reads its own part.
using MongoTSOptions = commonapi::TSMongoOptions;
using TsFileDBOptions = commonapi::TSFileDBOptions;  // Retention in minutes
struct CollOptions {
  MongoTSOptions MongoTsOpts{};
  TsFileDBOptions TsFileDBOpts{};
};

// One observation at one time. Setting a name that exists replaces its value;
// deleting an absent name does nothing.
class Point : public commonapi::TSPoint {
 public:
  std::string Measurement{};  // the collection of a database-level write
  std::map<std::string, std::string> Tags{};
  std::map<std::string, json::Value> Fields{};
  // The zero time: none set. A backend that writes such a point at the current
  // time stores that time here, through the const reference it was handed.
  mutable zerra::Time Timestamp{};
  std::string RPName{};     // empty: the backend's default policy

  void SetMeasurement(const std::string& measurement) override { Measurement = measurement; }
  void ResetMeasurement() override { Measurement.clear(); }
  void AddTag(const std::string& tagName, const std::string& tagValue) override { Tags[tagName] = tagValue; }
  void DeleteTag(const std::string& name) override { Tags.erase(name); }
  void AddTags(const std::map<std::string, std::string>& tags) override;
  void DeleteTags(const std::vector<std::string>& names) override;
  void AddField(const std::string& fieldName, const json::Value& fieldValue) override {
    Fields[fieldName] = fieldValue;
  }
  void DeleteField(const std::string& name) override { Fields.erase(name); }
  void AddFields(const std::map<std::string, json::Value>& fields) override;
  void DeleteFields(const std::vector<std::string>& names) override;
  void SetTime(const zerra::Time& t) override { Timestamp = t; }
  void ResetTime() override { Timestamp = zerra::Time(); }
  void SetRPName(const std::string& rpName) override { RPName = rpName; }
  void ResetRPName() override { RPName.clear(); }

  // {"measurement", "tags", "fields", "timestamp" (RFC 3339 with nanoseconds), "rpname"}.
  json::OrderedValue ToJson() const;
  static Result<Point> FromJson(const json::Value& v);

  friend bool operator==(const Point& a, const Point& b) {
    return a.Measurement == b.Measurement && a.Tags == b.Tags && a.Fields == b.Fields &&
           a.Timestamp == b.Timestamp && a.Timestamp.Offset() == b.Timestamp.Offset() && a.RPName == b.RPName;
  }
};

inline Point NewPoint() {
  return {};
}

// The store's own point behind a boundary point, or null for a foreign one.
inline const Point* PointOf(const commonapi::TSPoint& p) {
  return dynamic_cast<const Point*>(&p);
}

// Result operations of the backends that sort and cut after the read.
void reverse(Samples& s);
void reverse(QueryResult& r);
void reverse(PivotQueryResult& r);
// Keep the first n points (rows); a count at or above the size changes nothing.
void limit(Samples& s, uint64_t n);
void limit(QueryResult& r, uint64_t n);
void limit(PivotQueryResult& r, uint64_t n);

// Text forms for logs and debugging.
// "1.5, 1970-01-01 02:00:01.5 +0200 ABC": seconds, then the instant in local time.
std::string String(Time t);
std::string String(const SamplePoint& p);
std::string String(const Samples& s);
std::string String(const QueryResult& r);
std::string String(const RetentionPolicy& rp);

}  // namespace zerra::tsdb
