// The read side of the minute-file collection: a time range becomes a window of
// minute-file names, the tag index or the list of known field directories gives
// the directories, and the files inside the window are read whole, the two
// boundary files cut at the exact times.
#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>

#include "base/file.h"
#include "base/printf.h"
#include "modules/db/tsdb/tsfile.h"

namespace zerra::tsdb {
namespace {

// The set bounds of a range, in milliseconds since the epoch.
struct Bounds {
  bool start = false, stop = false;
  int64_t startMs = 0, stopMs = 0;
};

Bounds BoundsOf(const TimeRange& r) {
  return {.start = (r.bitmap & QueryFromStart) != 0,
          .stop = (r.bitmap & QueryToEnd) != 0,
          .startMs = r.start.UnixMilli(),
          .stopMs = r.stop.UnixMilli()};
}

std::string MinuteFile(const zerra::Time& t) {
  return MinuteName(t) + ".db";
}

// Whole minutes from t to now, cut toward zero: negative only for a time at least
// a full minute ahead.
int64_t ElapsedMinutes(const zerra::Time& t, const zerra::Time& now) {
  return now.Sub(t) / std::chrono::minutes(1);
}

// The last element of the field directory.
std::string FieldOf(std::string_view dir) {
  return std::string(dir.substr(dir.rfind('/') + 1));
}

// The name of the series directory, which for a series without tags is the
// collection directory (its path text holds two slashes in a row).
std::string SeriesKey(std::string_view dir) {
  dir = dir.substr(0, dir.rfind('/'));
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir.substr(dir.rfind('/') + 1));
}

// Readers get every number as a double, whatever it was written as. Iterative,
// so a deeply nested value cannot exhaust the stack.
void NumbersToDouble(json::Value& v) {
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* x = todo.back();
    todo.pop_back();
    if (x->is_number_integer()) {
      *x = x->get<double>();
    } else if (x->is_structured()) {
      for (auto& item : *x) todo.push_back(&item);
    }
  }
}

// One line: an object (or null) whose "Timestamp", when present, is an integer.
// Other members are ignored; missing ones read as 0 and null.
Result<SamplePoint> DecodeLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  SamplePoint p;
  if (v->is_null()) return p;
  if (!v->is_object()) return Fail(Errorf("cannot read a JSON %s as a point", v->type_name()));
  if (auto t = v->find("Timestamp"); t != v->end() && !t->is_null()) {
    const bool fits = t->is_number_integer() &&
                      !(t->is_number_unsigned() && t->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
    if (!fits) return Fail(Errorf("Timestamp %s is not a 64-bit integer", json::Marshal(*t)));
    p.Timestamp = t->get<int64_t>();
  }
  if (auto val = v->find("Value"); val != v->end()) {
    p.Value = std::move(*val);
    NumbersToDouble(p.Value);
  }
  return p;
}

// Which points of a file a window takes.
enum class Cut {
  kAll,
  kFrom,     // from the first point at or after start to the end
  kUntil,    // up to the first point after stop
  kBetween,  // every point at or after start, until the first point after stop
};

// Lines are in time order, so the cuts look for the first point beyond a bound
// and no further.
void Take(std::vector<SamplePoint>& out, std::vector<SamplePoint>& pts, Cut cut, const Bounds& b) {
  auto from = pts.begin(), to = pts.end();
  switch (cut) {
    case Cut::kAll:
      break;
    case Cut::kFrom:
      from = std::find_if(pts.begin(), pts.end(),
                          [&](const SamplePoint& p) { return p.Timestamp >= b.startMs; });
      break;
    case Cut::kUntil:
      to = std::find_if(pts.begin(), pts.end(), [&](const SamplePoint& p) { return p.Timestamp > b.stopMs; });
      break;
    case Cut::kBetween:
      for (auto& p : pts) {
        if (p.Timestamp > b.stopMs) break;
        if (p.Timestamp >= b.startMs) out.push_back(std::move(p));
      }
      return;
  }
  out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(to));
}

// A one-minute window: only that file, and a missing one holds no points.
Result<std::vector<SamplePoint>> doFieldQueryFromFile(const std::string& dir, const std::string& name,
                                                      const Bounds& b) {
  std::vector<SamplePoint> out;
  auto pts = SamplePointFromFile(dir + "/" + name);
  if (!pts) {
    if (pts.error().Is(ErrNotExist)) return out;
    return Fail(Errorf("failed to read data from file(err=%v)", pts.error()));
  }
  const Cut cut = b.start && b.stop ? Cut::kBetween : b.start ? Cut::kFrom : b.stop ? Cut::kUntil : Cut::kAll;
  Take(out, *pts, cut, b);
  return out;
}

// The directory is listed once; the files named inside the window are read in
// name order. "tags" sorts after every minute file and is never reached.
Result<std::vector<SamplePoint>> doFieldQueryFromFiles(const std::string& dir, const std::string& startName,
                                                       const std::string& stopName, const Bounds& b) {
  auto names = ListDirNames(dir);
  if (!names) return Fail(Errorf("list files of dir (%s) failed, err=%v", dir, names.error()));
  std::vector<SamplePoint> out;
  for (auto it = std::lower_bound(names->begin(), names->end(), startName);
       it != names->end() && *it <= stopName; ++it) {
    const std::string path = dir + "/" + *it;
    auto pts = SamplePointFromFile(path);
    if (!pts) return Fail(Errorf("failed to read data from file(%s) (err=%v)", path, pts.error()));
    const Cut cut = b.start && *it == startName ? Cut::kFrom
                    : b.stop && *it == stopName ? Cut::kUntil
                                                : Cut::kAll;
    Take(out, *pts, cut, b);
  }
  return out;
}

Result<std::vector<SamplePoint>> doFieldQuery(const std::string& dir, const std::string& startName,
                                              const std::string& stopName, const Bounds& b) {
  if (startName == stopName) return doFieldQueryFromFile(dir, startName, b);
  return doFieldQueryFromFiles(dir, startName, stopName, b);
}

Result<uint64_t> countFieldQuery(const std::string& dir, const std::string& startName,
                                 const std::string& stopName, const Bounds& b) {
  auto pts = doFieldQuery(dir, startName, stopName, b);
  if (!pts) return Fail(pts.error());
  return pts->size();
}

// Files the points of a field directory under its series, with the tags the
// directory was made with.
Err addSamplesToMatrix(const std::string& dir, std::vector<SamplePoint> pts, Matrix& matrix) {
  auto text = ReadFile(dir + "/tags");
  if (!text) return Errorf("tags file has been wrong(err=%v)", text.error());
  auto tags = ParseTags(*text);
  if (!tags) return Errorf("failed to unmarshal tags(err=%v)", tags.error());
  Samples& s = matrix[SeriesKey(dir)];
  s.Tags = std::move(*tags);
  s.Values = std::move(pts);
  return {};
}

bool IsTextOrTexts(const json::Value& v) {
  return v.is_string() || (v.is_array() && std::all_of(v.begin(), v.end(),
                                                       [](const json::Value& x) { return x.is_string(); }));
}

}  // namespace

Result<std::vector<SamplePoint>> SamplePointFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<SamplePoint> out;
  out.reserve(static_cast<size_t>(std::count(text->begin(), text->end(), '\n')));
  std::string_view rest = *text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    auto p = DecodeLine(rest.substr(0, nl));
    if (!p) return Fail(Errorf("unmarshal db file (%s) failed, err=%v", path, p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// Names are taken in the host's zone whatever offset the bounds carry, as the
// writer names files.
Result<std::optional<TsFileDBCollectionHandle::Window>> TsFileDBCollectionHandle::window(
    const TimeRange& range) const {
  if (range.bitmap & kStepSet) return Fail(Err::New("tsfiledb do not support set step option in query"));
  const Bounds b = BoundsOf(range);
  if (b.start && b.stop && range.start.After(range.stop)) return Fail(Err::New("wrong time range setting"));
  const zerra::Time now = clock_.Now();
  const zerra::Time kept = now.Add(-std::chrono::minutes(retention));
  const std::string current = MinuteFile(now);
  Window w{retention > 0 ? MinuteFile(kept) : MinuteFile(zerra::Time::FromUnix(0)), current};
  if (b.start) {
    const int64_t e = ElapsedMinutes(range.start, now);
    if (e < 0) return std::nullopt;
    w.start = retention > 0 && e > retention ? MinuteFile(kept) : MinuteFile(range.start);
  }
  if (b.stop) {
    const int64_t e = ElapsedMinutes(range.stop, now);
    if (retention > 0 && e > retention) return std::nullopt;
    w.stop = e < 0 ? current : MinuteFile(range.stop);
  }
  return w;
}

std::set<std::string> TsFileDBCollectionHandle::queryTags(const std::vector<std::string>& tagNames,
                                                          const std::vector<json::Value>& tagValues) const {
  std::set<std::string> result;
  for (size_t i = 0; i < tagNames.size(); ++i) {
    std::set<std::string> these;  // the values of one filter are alternatives
    auto add = [&](const json::Value& value) {
      if (auto it = TagsTable.find(tagNames[i] + "_" + value.get_ref<const std::string&>());
          it != TagsTable.end())
        these.insert(it->second.begin(), it->second.end());
    };
    if (tagValues[i].is_string()) {
      add(tagValues[i]);
    } else {
      for (const auto& v : tagValues[i]) add(v);
    }
    if (i == 0) {
      result = std::move(these);
    } else {
      std::set<std::string> both;
      std::set_intersection(result.begin(), result.end(), these.begin(), these.end(),
                            std::inserter(both, both.end()));
      result = std::move(both);
    }
    if (result.empty()) return {};
  }
  return result;
}

Result<std::vector<std::string>> TsFileDBCollectionHandle::fieldDirs(const Query& query) const {
  if (query.tagNames.size() != query.tagValues.size())
    return Fail(Errorf("%d tag names but %d tag values", query.tagNames.size(), query.tagValues.size()));
  for (const auto& v : query.tagValues)
    if (!IsTextOrTexts(v))
      return Fail(
          Errorf("unsupported tag type '%s', tags only support 'string' and '[]string' type", v.type_name()));
  std::vector<std::string> dirs;
  auto keep = [&](const std::string& dir) {
    if (query.field.empty() || FieldOf(dir) == query.field) dirs.push_back(dir);
  };
  if (!query.tagNames.empty()) {
    for (const auto& dir : queryTags(query.tagNames, query.tagValues)) keep(dir);
  } else {
    for (const auto& [dir, detail] : LatestWriteFile) keep(dir);
  }
  return dirs;
}

Result<QueryResult> TsFileDBCollectionHandle::findDataPoints(const Query& query, bool) {
  if (query.page >= 0) return Fail(Err::New("tsfileDB does not support data paging at this time"));
  std::lock_guard g(mutex);
  if (closed) return Fail(closedError());
  auto w = window(query.timeRange);
  if (!w) return Fail(w.error());
  QueryResult result = NewQueryResult();
  if (!*w) return result;
  auto dirs = fieldDirs(query);
  if (!dirs) return Fail(dirs.error());
  const Bounds b = BoundsOf(query.timeRange);
  for (const auto& dir : *dirs) {
    auto pts = doFieldQuery(dir, (*w)->start, (*w)->stop, b);
    if (!pts) return Fail(pts.error());
    if (pts->empty()) continue;
    if (Err e = addSamplesToMatrix(dir, std::move(*pts), result.Results[FieldOf(dir)])) return Fail(e);
  }
  if (query.desc) reverse(result);
  if (query.limit > 0) limit(result, query.limit);
  return result;
}

Result<uint64_t> TsFileDBCollectionHandle::countDataPoints(const Query& query, bool) {
  if (query.field.empty()) return Fail(Err::New("must specify a field"));
  return countDataPointsForField(query);
}

Result<uint64_t> TsFileDBCollectionHandle::countDataPointsForField(const Query& query) {
  std::lock_guard g(mutex);
  if (closed) return Fail(closedError());
  auto w = window(query.timeRange);
  if (!w) return Fail(w.error());
  if (!*w) return 0;
  auto dirs = fieldDirs(query);
  if (!dirs) return Fail(dirs.error());
  const Bounds b = BoundsOf(query.timeRange);
  uint64_t n = 0;
  for (const auto& dir : *dirs) {
    auto c = countFieldQuery(dir, (*w)->start, (*w)->stop, b);
    if (!c) return Fail(c.error());
    n += *c;
  }
  return n;
}

// ---- refused kinds ----

Result<json::Value> TsFileDBCollectionHandle::findDataPointsBySyntax(std::string_view, bool) {
  return Fail(Err::New("unsupported api"));
}

namespace {

Err FuzzyRefused() {
  return Err::New("tsfiledb does not support fuzzy query");
}
Err PivotRefused() {
  return Err::New("data pivot is not supported");
}

}  // namespace

Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegex(const Query&, bool) {
  return Fail(FuzzyRefused());
}
Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegexFromJson(std::string_view, bool) {
  return Fail(FuzzyRefused());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPoints(const Query&, bool) {
  return Fail(PivotRefused());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsFromJson(std::string_view, bool) {
  return Fail(PivotRefused());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegex(const Query&, bool) {
  return Fail(PivotRefused());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegexFromJson(std::string_view,
                                                                                        bool) {
  return Fail(PivotRefused());
}
Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithSyntax(std::string_view, bool) {
  return Fail(Err::New("unsupported"));
}

}  // namespace zerra::tsdb
