// The structured log handles over the time-series store. Built into libzerra
// beside the store, so the line logs (in every program) stay free of it.
#include "modules/log/structured.h"

#include <chrono>
#include <type_traits>

#include "base/printf.h"
#include "modules/db/tsdb/tsdb.h"

namespace zerra::log {
namespace {

// CollOf picks between these two names for writes, finds and counts alike, so records are looked
// for where they were written. Changing a name points every operation at a different collection.
constexpr char kAPIColl[] = "APIColl";
constexpr char kEntityColl[] = "EntityColl";

// The switch is off: the one refusal for single and list writes.
Err WriteOff() {
  return Err::New("log write failed, db for logger is not successfully init or not enabled");
}
// The same refusal for finds and counts, with its own text.
Err QueryOff() {
  return Err::New("log query failed, db for logger is not successfully init or not enabled");
}

// Looked up anew on every call; the options count only when the collection is made.
Result<tsdb::Collection> getColl(const tsdb::Database& db, const char* name, const DBIndexes& indexes) {
  // These options are the same for API and entity records; only the caller's index list varies.
  tsdb::CollOptions opts;
  opts.MongoTsOpts.TimeField = "timestamp";
  opts.MongoTsOpts.MetaField = "metadata";
  opts.MongoTsOpts.Granularity = "seconds";
  opts.MongoTsOpts.Indexes = indexes;
  // One hour, counted in minutes; it applies to the minute-file backend.
  opts.TsFileDBOpts.Retention = 60;
  auto c = db.FindOrCreateCollection(name, &opts);
  // Only a failure to find or make the collection gets this prefix. Errors of the later add, find
  // or count calls are passed on as they are.
  if (!c) return Fail(Errorf("connect logDB failed,please check your logDB config: %v", c.error()));
  return c;
}

// Chooses the collection at compile time from the parameter type, whether it is a write, find or
// count one. Any type whose Tags lack ApiName falls to the entity collection, so a third kind of
// record would need its own branch here.
template <class Para>
constexpr const char* CollOf() {
  if constexpr (requires(Para p) { p.Tags.ApiName; })
    return kAPIColl;
  else
    return kEntityColl;
}

// Every tag and field is set even when its text is empty, so all API points have the same three
// tags and five fields. Count relies on Reserved being present.
tsdb::Point PointOf(const APILogWritePara& p) {
  tsdb::Point pt;
  pt.Timestamp = p.Timestamp;
  pt.Tags = {{"ApiName", p.Tags.ApiName}, {"Account", p.Tags.Account}, {"Entity", p.Tags.Entity}};
  pt.Fields = {{"Success", p.Fields.Success},
               {"ErrInfo", p.Fields.ErrInfo},
               {"CallerName", p.Fields.CallerName},
               {"CallerIP", p.Fields.CallerIP},
               {"Reserved", p.Fields.Reserved}};
  return pt;
}

// Success goes among the tags here, which is what lets AddTags filter entity records by it.
// Reserved is written even when empty, as Count needs it.
tsdb::Point PointOf(const EntityLogWritePara& p) {
  tsdb::Point pt;
  pt.Timestamp = p.Timestamp;
  pt.Tags = {{"Subject", p.Tags.Subject},       {"SubjectType", p.Tags.SubjectType},
             {"Operation", p.Tags.Operation},   {"Object", p.Tags.Object},
             {"ObjectType", p.Tags.ObjectType}, {"Data", p.Tags.Data},
             {"Success", p.Tags.Success}};
  pt.Fields = {{"ErrInfo", p.Fields.ErrInfo}, {"Reserved", p.Fields.Reserved}};
  return pt;
}

template <class Para>
Err WriteOne(const structuredHandle& h, const tsdb::Database& db, const DBIndexes& indexes,
             const Para& para) {
  // Checked first, so a logger with the switch off neither looks up nor makes a collection.
  if (!h.enabled()) return WriteOff();
  const tsdb::Point pt = PointOf(para);
  auto coll = getColl(db, CollOf<Para>(), indexes);
  if (!coll) return coll.error();
  return coll->AddDataPoint(pt);
}

template <class Para>
Err WriteList(const structuredHandle& h, const tsdb::Database& db, const DBIndexes& indexes,
              const std::vector<Para>& paras) {
  // The switch comes before the empty check: an empty list is refused while the switch is off and
  // succeeds while it is on.
  if (!h.enabled()) return WriteOff();
  // Returning before getColl keeps an empty list from creating the collection.
  if (paras.empty()) return {};
  std::vector<tsdb::Point> pts;
  pts.reserve(paras.size());
  for (const auto& p : paras) pts.push_back(PointOf(p));
  auto coll = getColl(db, CollOf<Para>(), indexes);
  if (!coll) return coll.error();
  std::vector<const tsdb::Point*> refs;
  refs.reserve(pts.size());
  // The store takes pointers into pts. They are collected only once pts is complete, since growing
  // it could move the points, and pts must outlive the call below.
  for (const auto& p : pts) refs.push_back(&p);
  return coll->AddDataPoints(refs);
}

// Filters only by set values; a list is passed whole as alternatives.
void AddTag(tsdb::Query& q, const char* name, const std::string& value) {
  // An empty text means no filter, so a search for records whose tag is empty cannot be expressed
  // this way.
  if (!value.empty()) (void)q.AddTag(name, value);
}
// The list overload lets AddTags serve the simple and the complex tag sets with the same code.
// {"a", "b"} becomes one filter holding a JSON array, not two filters.
void AddTag(tsdb::Query& q, const char* name, const std::vector<std::string>& values) {
  if (!values.empty()) (void)q.AddTag(name, json::Value(values));
}

// The filters go in this order, which is not the records' field order.
template <class Tags>
void AddTags(tsdb::Query& q, const Tags& t) {
  // The same test as in CollOf, so the filters always belong to the collection being asked.
  if constexpr (requires { t.ApiName; }) {
    AddTag(q, "ApiName", t.ApiName);
    AddTag(q, "Account", t.Account);
    AddTag(q, "Entity", t.Entity);
  } else {
    AddTag(q, "Object", t.Object);
    AddTag(q, "ObjectType", t.ObjectType);
    AddTag(q, "Operation", t.Operation);
    AddTag(q, "Subject", t.Subject);
    AddTag(q, "SubjectType", t.SubjectType);
    AddTag(q, "Data", t.Data);
    AddTag(q, "Success", t.Success);
  }
}

// The part shared by Find and Count: tag filters and both ends of the range. Field and paging are
// left to the callers.
template <class Para>
tsdb::Query RangeQuery(const Para& p) {
  tsdb::Query q = tsdb::NewQuery();
  AddTags(q, p.Tags);
  q.SetStart(p.StartTime);
  q.SetStop(p.StopTime);
  return q;
}

// Pivot selects both the result type and the store call, Para the collection; WithRegex is decided
// at run time.
template <bool Pivot, class Para>
auto Find(const structuredHandle& h, const tsdb::Database& db, const DBIndexes& indexes, const Para& p)
    -> Result<std::conditional_t<Pivot, PivotQueryResult, QueryResult>> {
  if (!h.enabled()) return Fail(QueryOff());
  // Decided before getColl, so a backwards range succeeds with an empty result even on a database
  // that was never opened. Equal times go on to the store.
  if (p.StartTime.After(p.StopTime)) return {};
  tsdb::Query q = RangeQuery(p);
  if (!p.Field.empty()) q.SetField(p.Field);
  // Without the flag or with a size of 0 or less, neither limit nor page is set. The test for a
  // positive size also keeps a negative one from turning into a huge unsigned limit.
  if (p.WithPage && p.PageSize > 0) {
    q.SetLimit(static_cast<uint64_t>(p.PageSize));
    (void)q.SetPage(p.PageNumber);  // a negative page is refused: the first PageSize points
  }
  auto coll = getColl(db, CollOf<Para>(), indexes);
  if (!coll) return Fail(coll.error());
  // The branches return different types, so the choice has to be made at compile time.
  if constexpr (Pivot)
    return p.WithRegex ? coll->FindPivotDataPointsWithRegex(q) : coll->FindPivotDataPoints(q);
  else
    return p.WithRegex ? coll->FindDataPointsWithRegex(q) : coll->FindDataPoints(q);
}

template <class Para>
Result<Statistic> Count(const structuredHandle& h, const tsdb::Database& db, const DBIndexes& indexes,
                        const Para& p) {
  if (!h.enabled()) return Fail(QueryOff());
  // All zeros, rates included; this returns before the division that a range of equal times
  // reaches.
  if (p.StartTime.After(p.StopTime)) return Statistic{};
  tsdb::Query q = RangeQuery(p);
  // PointOf writes Reserved into both kinds of record, so counting this one field counts each
  // record once.
  q.SetField("Reserved");
  auto coll = getColl(db, CollOf<Para>(), indexes);
  if (!coll) return Fail(coll.error());
  auto n = coll->CountDataPoints(q);
  if (!n) return Fail(n.error());
  // Fractions of a second are kept, so a range of 500 ms divides by 0.5.
  const double secs = std::chrono::duration<double>(p.StopTime.Sub(p.StartTime)).count();
  Statistic s;
  s.TotalVisits = *n;
  // For 120 records in one hour: 120 / 3600 is 1/30 per second, then 2 per minute and 120 per
  // hour.
  s.Frequency.VisitsPerSecond = static_cast<double>(*n) / secs;
  s.Frequency.VisitsPerMinute = static_cast<double>(*n) / secs * 60;
  s.Frequency.VisitsPerHour = 60 * s.Frequency.VisitsPerMinute;
  return s;
}

}  // namespace

// The public methods only pass themselves on as the handle; the type of p settles the conversion
// and the collection.
Err ZERRAStructuredWriter::A(const tsdb::Database& db, const DBIndexes& idx, const APILogWritePara& p) const {
  return WriteOne(*this, db, idx, p);
}
Err ZERRAStructuredWriter::As(const tsdb::Database& db, const DBIndexes& idx,
                              const std::vector<APILogWritePara>& ps) const {
  return WriteList(*this, db, idx, ps);
}
Err ZERRAStructuredWriter::E(const tsdb::Database& db, const DBIndexes& idx,
                             const EntityLogWritePara& p) const {
  return WriteOne(*this, db, idx, p);
}
Err ZERRAStructuredWriter::Es(const tsdb::Database& db, const DBIndexes& idx,
                              const std::vector<EntityLogWritePara>& ps) const {
  return WriteList(*this, db, idx, ps);
}

// The finders differ in the tag set of p and in the Pivot argument, false here for plain results.
Result<QueryResult> ZERRAStructuredFinder::A(const tsdb::Database& db, const DBIndexes& idx,
                                             const APILogFindPara& p) const {
  return Find<false>(*this, db, idx, p);
}
Result<QueryResult> ZERRAStructuredFinder::E(const tsdb::Database& db, const DBIndexes& idx,
                                             const EntityLogFindPara& p) const {
  return Find<false>(*this, db, idx, p);
}
Result<QueryResult> ZERRAStructuredComplexFinder::A(const tsdb::Database& db, const DBIndexes& idx,
                                                    const APILogComplexFindPara& p) const {
  return Find<false>(*this, db, idx, p);
}
Result<QueryResult> ZERRAStructuredComplexFinder::E(const tsdb::Database& db, const DBIndexes& idx,
                                                    const EntityLogComplexFindPara& p) const {
  return Find<false>(*this, db, idx, p);
}
// Pivot finders take the same parameters as the plain ones; only the template argument changes.
Result<PivotQueryResult> ZERRAStructuredPivotFinder::A(const tsdb::Database& db, const DBIndexes& idx,
                                                       const APILogFindPara& p) const {
  return Find<true>(*this, db, idx, p);
}
Result<PivotQueryResult> ZERRAStructuredPivotFinder::E(const tsdb::Database& db, const DBIndexes& idx,
                                                       const EntityLogFindPara& p) const {
  return Find<true>(*this, db, idx, p);
}
Result<PivotQueryResult> ZERRAStructuredComplexPivotFinder::A(const tsdb::Database& db, const DBIndexes& idx,
                                                              const APILogComplexFindPara& p) const {
  return Find<true>(*this, db, idx, p);
}
Result<PivotQueryResult> ZERRAStructuredComplexPivotFinder::E(const tsdb::Database& db, const DBIndexes& idx,
                                                              const EntityLogComplexFindPara& p) const {
  return Find<true>(*this, db, idx, p);
}
// Both counters share Count; single values or lists are told apart by the AddTag overloads.
Result<Statistic> ZERRAStructuredCounter::A(const tsdb::Database& db, const DBIndexes& idx,
                                            const APILogCountPara& p) const {
  return Count(*this, db, idx, p);
}
Result<Statistic> ZERRAStructuredCounter::E(const tsdb::Database& db, const DBIndexes& idx,
                                            const EntityLogCountPara& p) const {
  return Count(*this, db, idx, p);
}
Result<Statistic> ZERRAStructuredComplexCounter::A(const tsdb::Database& db, const DBIndexes& idx,
                                                   const APILogComplexCountPara& p) const {
  return Count(*this, db, idx, p);
}
Result<Statistic> ZERRAStructuredComplexCounter::E(const tsdb::Database& db, const DBIndexes& idx,
                                                   const EntityLogComplexCountPara& p) const {
  return Count(*this, db, idx, p);
}

}  // namespace zerra::log
