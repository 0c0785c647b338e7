// The read side of the minute-file collection. Until it is built every read is
// refused.
#include "modules/db/tsdb/tsfile.h"

namespace zerra::tsdb {
namespace {

const Err& notYet() {
  static const Err e = Err::New("unimplemented");
  return e;
}

}  // namespace

Result<uint64_t> TsFileDBCollectionHandle::countDataPoints(const Query&, bool) {
  return Fail(notYet());
}
Result<uint64_t> TsFileDBCollectionHandle::countDataPointsFromJson(std::string_view, bool) {
  return Fail(notYet());
}
Result<QueryResult> TsFileDBCollectionHandle::findDataPoints(const Query&, bool) {
  return Fail(notYet());
}
Result<json::Value> TsFileDBCollectionHandle::findDataPointsBySyntax(std::string_view, bool) {
  return Fail(notYet());
}
Result<QueryResult> TsFileDBCollectionHandle::findDataPointsFromJson(std::string_view, bool) {
  return Fail(notYet());
}
Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegex(const Query&, bool) {
  return Fail(notYet());
}
Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegexFromJson(std::string_view, bool) {
  return Fail(notYet());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPoints(const Query&, bool) {
  return Fail(notYet());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsFromJson(std::string_view, bool) {
  return Fail(notYet());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegex(const Query&, bool) {
  return Fail(notYet());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegexFromJson(std::string_view,
                                                                                        bool) {
  return Fail(notYet());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithSyntax(std::string_view, bool) {
  return Fail(notYet());
}

}  // namespace zerra::tsdb
