// The read side of the minute-file collection: a time range becomes a window of
// minute-file names, the tag index or the list of known field directories gives
// the directories, and the files inside the window are read whole, every point
// held against the exact times.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <set>
#include <unordered_map>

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

// The host zone's offset at `t`, in seconds east of UTC.
int HostOffset(const zerra::Time& t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The minute file of `t` as a clock at `offset` shows it.
std::string MinuteFileAt(const zerra::Time& t, int offset) {
  const time_t secs = static_cast<time_t>(t.Unix()) + offset;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d_%02d%02d_%02d%02d.db", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

// Whole minutes from t to now, cut toward zero: negative only for a time at least
// a full minute ahead.
int64_t ElapsedMinutes(const zerra::Time& t, const zerra::Time& now) {
  return now.Sub(t) / std::chrono::minutes(1);
}

std::string LastElement(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// The field a field directory holds (its name, or the name its escaped form stands for).
std::string FieldOf(std::string_view dir) {
  return FieldOfDirName(LastElement(dir));
}

// The series directory of a field directory, without trailing slashes: for a
// series without tags the collection directory (its field directories' path text
// holds two slashes in a row).
std::string SeriesDir(std::string_view dir) {
  dir = dir.substr(0, dir.rfind('/'));
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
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

// Every point is held against both bounds: the lines of one minute file need not
// be in time order (a minute written out of order, or a local minute that came
// twice when the clocks went back).
void Take(std::vector<SamplePoint>& out, std::vector<SamplePoint>& pts, const Bounds& b) {
  for (auto& p : pts)
    if ((!b.start || p.Timestamp >= b.startMs) && (!b.stop || p.Timestamp <= b.stopMs))
      out.push_back(std::move(p));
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
  Take(out, *pts, b);
  return out;
}

// The directory is listed once; the files named inside the window are read in
// name order. "tags" sorts after every minute file and is never reached. Reads
// run beside writes and retention passes: a directory or file that went in the
// meantime holds no points.
Result<std::vector<SamplePoint>> doFieldQueryFromFiles(const std::string& dir, const std::string& startName,
                                                       const std::string& stopName, const Bounds& b) {
  std::vector<SamplePoint> out;
  auto names = ListDirNames(dir);
  if (!names) {
    if (DirGone(dir)) return out;
    return Fail(Errorf("list files of dir (%s) failed, err=%v", dir, names.error()));
  }
  for (auto it = std::lower_bound(names->begin(), names->end(), startName);
       it != names->end() && *it <= stopName; ++it) {
    const std::string path = dir + "/" + *it;
    auto pts = SamplePointFromFile(path);
    if (!pts) {
      if (pts.error().Is(ErrNotExist)) continue;
      return Fail(Errorf("failed to read data from file(%s) (err=%v)", path, pts.error()));
    }
    Take(out, *pts, b);
  }
  return out;
}

// The points of a field directory inside the window, in time order.
Result<std::vector<SamplePoint>> doFieldQuery(const std::string& dir, const std::string& startName,
                                              const std::string& stopName, const Bounds& b) {
  auto pts = startName == stopName ? doFieldQueryFromFile(dir, startName, b)
                                   : doFieldQueryFromFiles(dir, startName, stopName, b);
  auto byTime = [](const SamplePoint& x, const SamplePoint& y) { return x.Timestamp < y.Timestamp; };
  if (pts && !std::is_sorted(pts->begin(), pts->end(), byTime))
    std::stable_sort(pts->begin(), pts->end(), byTime);
  return pts;
}

using Tags = std::map<std::string, std::string>;

// The "tags" files of the field directories a read looks at, each read once.
class TagFiles {
 public:
  Result<const Tags*> Get(const std::string& dir) {
    if (auto it = tags_.find(dir); it != tags_.end()) return &it->second;
    auto text = ReadFile(dir + "/tags");
    if (!text) return Fail(Errorf("tags file has been wrong(err=%v)", text.error()));
    auto tags = ParseTags(*text);
    if (!tags) return Fail(Errorf("failed to unmarshal tags(err=%v)", tags.error()));
    return &tags_.emplace(dir, std::move(*tags)).first->second;
  }

 private:
  std::unordered_map<std::string, Tags> tags_;
};

// Calls `fn` with each text of a tag filter's value (a text or a list of texts).
template <typename Fn>
bool AnyValue(const json::Value& v, Fn fn) {
  if (v.is_string()) return fn(v.get_ref<const std::string&>());
  return std::any_of(v.begin(), v.end(), [&](const json::Value& x) { return fn(x.get_ref<const std::string&>()); });
}

bool MatchesFilters(const Tags& tags, const Query& q) {
  for (size_t i = 0; i < q.tagNames.size(); ++i) {
    auto it = tags.find(q.tagNames[i]);
    if (it == tags.end() || !AnyValue(q.tagValues[i], [&](const std::string& v) { return v == it->second; }))
      return false;
  }
  return true;
}

// The index keys "<name>_<value>" of a filter are ambiguous only when a name or a
// value holds an underscore (a=b_c and a_b=c share a key).
bool AmbiguousFilters(const Query& q) {
  auto under = [](const std::string& s) { return s.find('_') != std::string::npos; };
  for (size_t i = 0; i < q.tagNames.size(); ++i)
    if (under(q.tagNames[i]) || AnyValue(q.tagValues[i], under)) return true;
  return false;
}

// Keeps the directories whose "tags" file matches every filter, where the index
// alone cannot tell.
Err CheckFilters(std::vector<std::string>& dirs, const Query& q, TagFiles& tags) {
  if (!AmbiguousFilters(q)) return {};
  std::vector<std::string> kept;
  for (auto& dir : dirs) {
    auto t = tags.Get(dir);
    if (!t) return t.error();
    if (MatchesFilters(**t, q)) kept.push_back(std::move(dir));
  }
  dirs = std::move(kept);
  return {};
}

// The key of each series directory in a result: its name, or for a name in the
// hashed form the tag values it stands for, joined. Two series of one result
// never share a key (a series tagged with the collection's name beside the one
// without tags): the later ones get "#2", "#3", ... Plain names come first.
Result<std::map<std::string, std::string>> SeriesKeys(const std::vector<std::string>& dirs, TagFiles& tags) {
  std::map<std::pair<bool, std::string>, std::string> series;  // (hashed, series dir) -> a field dir
  for (const auto& dir : dirs) {
    std::string s = SeriesDir(dir);
    const bool hashed = IsHashedSeriesName(LastElement(s));
    series.try_emplace({hashed, std::move(s)}, dir);
  }
  std::map<std::string, std::string> keys;
  std::set<std::string> taken;
  for (const auto& [id, dir] : series) {
    std::string base = LastElement(id.second);
    if (id.first) {
      auto t = tags.Get(dir);
      if (!t) return Fail(t.error());
      base = JoinTagValues(**t);
    }
    std::string key = base;
    for (int n = 2; !taken.insert(key).second; ++n) key = base + "#" + std::to_string(n);
    keys.emplace(id.second, std::move(key));
  }
  return keys;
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
// writer names files. Where the zone's offset differs between the two ends (the
// clocks went back in between, so local minutes repeat), the window widens to
// every name that local times of the range can have; points are held against the
// exact bounds anyway.
Result<std::optional<TsFileDBCollectionHandle::Window>> TsFileDBCollectionHandle::window(
    const TimeRange& range) const {
  if (range.bitmap & kStepSet) return Fail(Err::New("tsfiledb do not support set step option in query"));
  const Bounds b = BoundsOf(range);
  if (b.start && b.stop && range.start.After(range.stop)) return Fail(Err::New("wrong time range setting"));
  const zerra::Time now = clock_.Now();
  const zerra::Time kept = now.Add(-std::chrono::minutes(retention));
  zerra::Time from = retention > 0 ? kept : zerra::Time::FromUnix(0), to = now;
  if (b.start) {
    const int64_t e = ElapsedMinutes(range.start, now);
    if (e < 0) return std::nullopt;
    if (!(retention > 0 && e > retention)) from = range.start;
  }
  if (b.stop) {
    const int64_t e = ElapsedMinutes(range.stop, now);
    if (retention > 0 && e > retention) return std::nullopt;
    if (e >= 0) to = range.stop;
  }
  const int offFrom = HostOffset(from), offTo = HostOffset(to);
  return Window{std::min(MinuteFile(from), MinuteFileAt(from, offTo)),
                std::max(MinuteFile(to), MinuteFileAt(to, offFrom))};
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

Result<std::optional<TsFileDBCollectionHandle::ReadPlan>> TsFileDBCollectionHandle::plan(
    const Query& query) const {
  std::lock_guard g(mutex);
  if (closed) return Fail(closedError());
  auto w = window(query.timeRange);
  if (!w) return Fail(w.error());
  if (!*w) return std::optional<ReadPlan>();
  auto dirs = fieldDirs(query);
  if (!dirs) return Fail(dirs.error());
  return std::optional<ReadPlan>(ReadPlan{**w, std::move(*dirs)});
}

// The files are read outside the collection lock, so writers go on during a long
// read: lines are appended whole, and a line still being written ends without
// its line feed and is not read.
Result<QueryResult> TsFileDBCollectionHandle::findDataPoints(const Query& query, bool) {
  if (query.page >= 0) return Fail(Err::New("tsfileDB does not support data paging at this time"));
  auto p = plan(query);
  if (!p) return Fail(p.error());
  QueryResult result = NewQueryResult();
  if (!*p) return result;
  auto& [w, dirs] = **p;
  TagFiles tags;
  if (Err e = CheckFilters(dirs, query, tags)) return Fail(e);
  auto keys = SeriesKeys(dirs, tags);
  if (!keys) return Fail(keys.error());
  const Bounds b = BoundsOf(query.timeRange);
  for (const auto& dir : dirs) {
    auto pts = doFieldQuery(dir, w.start, w.stop, b);
    if (!pts) return Fail(pts.error());
    if (pts->empty()) continue;
    auto t = tags.Get(dir);
    if (!t) return Fail(t.error());
    Samples& s = result.Results[FieldOf(dir)][keys->at(SeriesDir(dir))];
    s.Tags = **t;
    s.Values = std::move(*pts);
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
  auto p = plan(query);
  if (!p) return Fail(p.error());
  if (!*p) return 0;
  auto& [w, dirs] = **p;
  TagFiles tags;
  if (Err e = CheckFilters(dirs, query, tags)) return Fail(e);
  const Bounds b = BoundsOf(query.timeRange);
  uint64_t n = 0;
  for (const auto& dir : dirs) {
    auto pts = doFieldQuery(dir, w.start, w.stop, b);
    if (!pts) return Fail(pts.error());
    n += pts->size();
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
