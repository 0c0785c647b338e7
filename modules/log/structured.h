// Structured database logs: API and entity records kept as points of a
// time-series database ("APIColl", "EntityColl"), found, pivoted and counted.
// Every Logger carries the seven handles below; they work only while the
// logger's structured switch is on (LoggerConfig::StructuredEnable).
//
//   log::Write().A(db, indexes, {.Timestamp = now, .Tags = {.ApiName = "Login"}});
//   auto stats = log::Count().E(db, indexes, {.StartTime = from, .StopTime = to});
//
// The caller passes the database and the collections' index list with every
// call; the collections are made on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/timeval.h"
#include "service-api/common/tsdb.h"

namespace zerra::tsdb {
class Database;
}

namespace zerra::log {

using QueryResult = commonapi::TSQueryResult;
using PivotQueryResult = commonapi::TSPivotQueryResult;

// Empty texts are stored as empty values.
struct APILogDBTags {
  std::string ApiName{};
  std::string Account{};
  std::string Entity{};
};
struct APILogDBFields {
  std::string Success{};
  std::string ErrInfo{};
  std::string CallerName{};
  std::string CallerIP{};
  std::string Reserved{};
};
struct APILogWritePara {
  zerra::Time Timestamp{};
  APILogDBTags Tags{};
  APILogDBFields Fields{};
};

// Success is a tag here (entity records can be filtered by it), a field of API records.
struct EntityLogDBTags {
  std::string Subject{};
  std::string SubjectType{};
  std::string Operation{};
  std::string Object{};
  std::string ObjectType{};
  std::string Data{};
  std::string Success{};
};
struct EntityLogDBFields {
  std::string ErrInfo{};
  std::string Reserved{};
};
struct EntityLogWritePara {
  zerra::Time Timestamp{};
  EntityLogDBTags Tags{};
  EntityLogDBFields Fields{};
};

// A record matches when its tag equals any value of the list; an empty list
// does not filter.
struct APILogDBTagsWithMultiValues {
  std::vector<std::string> ApiName{};
  std::vector<std::string> Account{};
  std::vector<std::string> Entity{};
};
struct EntityLogDBTagsWithMultiValues {
  std::vector<std::string> Subject{};
  std::vector<std::string> SubjectType{};
  std::vector<std::string> Operation{};
  std::vector<std::string> Object{};
  std::vector<std::string> ObjectType{};
  std::vector<std::string> Data{};
  std::vector<std::string> Success{};
};

// A query of the closed range [StartTime, StopTime]; empty tags do not filter.
// Field: one field, or every field when empty. WithRegex: tag values are regular
// expressions. With WithPage and PageSize > 0 the answer is page PageNumber
// (from 0) of PageSize points.
template <class TagSet>
struct LogFindPara {
  zerra::Time StartTime{};
  zerra::Time StopTime{};
  TagSet Tags{};
  std::string Field{};
  bool WithRegex = false;
  bool WithPage = false;
  int PageSize = 0;
  int PageNumber = 0;
};
using APILogFindPara = LogFindPara<APILogDBTags>;
using EntityLogFindPara = LogFindPara<EntityLogDBTags>;
using APILogComplexFindPara = LogFindPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexFindPara = LogFindPara<EntityLogDBTagsWithMultiValues>;

template <class TagSet>
struct LogCountPara {
  zerra::Time StartTime{};
  zerra::Time StopTime{};
  TagSet Tags{};
};
using APILogCountPara = LogCountPara<APILogDBTags>;
using EntityLogCountPara = LogCountPara<EntityLogDBTags>;
using APILogComplexCountPara = LogCountPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexCountPara = LogCountPara<EntityLogDBTagsWithMultiValues>;

struct Frequency {
  double VisitsPerHour = 0;
  double VisitsPerMinute = 0;
  double VisitsPerSecond = 0;
};
// Records counted over a range, and their rates over its length.
struct Statistic {
  uint64_t TotalVisits = 0;
  log::Frequency Frequency{};
};

using DBIndexes = std::vector<std::string>;

// Handles of the structured database logs; they share their logger's switch,
// which they read without a lock.
class structuredHandle {
 public:
  structuredHandle(std::string name, std::shared_ptr<std::atomic<bool>> enabled)
      : name_(std::move(name)), logDBEnabled(std::move(enabled)) {}
  const std::string& name() const { return name_; }
  bool enabled() const { return logDBEnabled->load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> logDBEnabled;
};

// A operations work on "APIColl", E operations on "EntityColl". Errors of the
// store come back unchanged; a list is written with one call and fails whole.
class ZERRAStructuredWriter : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Err A(const tsdb::Database& db, const DBIndexes& dbIndexes, const APILogWritePara& para) const;
  // An empty list succeeds without touching the store.
  Err As(const tsdb::Database& db, const DBIndexes& dbIndexes,
         const std::vector<APILogWritePara>& paras) const;
  Err E(const tsdb::Database& db, const DBIndexes& dbIndexes, const EntityLogWritePara& para) const;
  Err Es(const tsdb::Database& db, const DBIndexes& dbIndexes,
         const std::vector<EntityLogWritePara>& paras) const;
};

// Finders answer a range whose start is after its stop with an empty result,
// without asking the store.
class ZERRAStructuredFinder : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<QueryResult> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                        const APILogFindPara& para) const;
  Result<QueryResult> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                        const EntityLogFindPara& para) const;
};
class ZERRAStructuredComplexFinder : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<QueryResult> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                        const APILogComplexFindPara& para) const;
  Result<QueryResult> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                        const EntityLogComplexFindPara& para) const;
};
class ZERRAStructuredPivotFinder : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<PivotQueryResult> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                             const APILogFindPara& para) const;
  Result<PivotQueryResult> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                             const EntityLogFindPara& para) const;
};
class ZERRAStructuredComplexPivotFinder : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<PivotQueryResult> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                             const APILogComplexFindPara& para) const;
  Result<PivotQueryResult> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                             const EntityLogComplexFindPara& para) const;
};

// Counters count the field "Reserved" over the range; the rates divide by its
// length in seconds, so a range of zero length gives infinite rates (not a number
// for no records).
class ZERRAStructuredCounter : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<Statistic> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                      const APILogCountPara& para) const;
  Result<Statistic> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                      const EntityLogCountPara& para) const;
};
class ZERRAStructuredComplexCounter : public structuredHandle {
 public:
  using structuredHandle::structuredHandle;
  Result<Statistic> A(const tsdb::Database& db, const DBIndexes& dbIndexes,
                      const APILogComplexCountPara& para) const;
  Result<Statistic> E(const tsdb::Database& db, const DBIndexes& dbIndexes,
                      const EntityLogComplexCountPara& para) const;
};

}  // namespace zerra::log
