/*
 * Builds and reads the JSON sorting text, and works out which slice of a sorted result a page
 * covers. A Sorting keeps two parallel lists, field names and directions, matched by index; the
 * builder methods grow both together, and ParseSorting refuses text where their lengths differ.
 * Paginate is independent of them and works on counts alone.
 */
#include "modules/db/docdb/sorting.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/printf.h"
#include "base/text.h"
#include "modules/db/docdb/record.h"

namespace zerra::docdb {

static Sorting& Append(Sorting& s, std::string field, bool asc) {
  // Each list is created on its own, since parsing can leave either one absent.
  if (!s.Fields) s.Fields.emplace();
  if (!s.Asc) s.Asc.emplace();
  s.Fields->push_back(std::move(field));
  s.Asc->push_back(asc);
  return s;
}

Sorting& Sorting::Ascending(std::string field) {
  return Append(*this, std::move(field), true);
}
Sorting& Sorting::Descending(std::string field) {
  return Append(*this, std::move(field), false);
}

// ordered_json keeps "fields" ahead of "asc"; an absent list becomes null, an empty one [].
Result<std::string> Sorting::Build() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fields"] = Fields ? nlohmann::ordered_json(*Fields) : nlohmann::ordered_json();
  out["asc"] = Asc ? nlohmann::ordered_json(*Asc) : nlohmann::ordered_json();
  return json::Marshal(out);
}

Err Sorting::Clear() {
  Fields.emplace();
  Asc.emplace();
  return {};
}

namespace {

template <class V>
Err ReadList(const nlohmann::json& in, std::optional<std::vector<V>>& out) {
  // Null leaves the list absent, while a wrong element type makes get throw, which is turned into
  // an Err.
  if (in.is_null()) return {};
  try {
    out = in.get<std::vector<V>>();
  } catch (const nlohmann::json::exception& e) {
    return Err::New(e.what());
  }
  return {};
}

}  // namespace

Result<Sorting> ParseSorting(std::string_view text) {
  Sorting s;
  if (text.empty()) return s;
  auto parsed = ParseText(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Errorf("sorting must be a JSON object, got %s", parsed->type_name()));
  // Member names match without regard to case, as they always have.
  for (const auto& [key, value] : parsed->items()) {
    Err err;
    if (EqualFold(key, "fields")) {
      err = ReadList(value, s.Fields);
    } else if (EqualFold(key, "asc")) {
      err = ReadList(value, s.Asc);
    }
    if (err) return Fail(err);
  }
  // An absent list counts as length 0, so {"fields":["a"]} alone is refused as 1 against 0.
  size_t fields = s.Fields ? s.Fields->size() : 0;
  size_t asc = s.Asc ? s.Asc->size() : 0;
  if (fields != asc) return Fail(Err::New("in sortOption, fields and asc length are not equal"));
  return s;
}

Result<PageRange> Paginate(size_t count, int64_t page, int64_t num) {
  if (page < 0) {
    size_t n = num > 0 && static_cast<uint64_t>(num) < count ? static_cast<size_t>(num) : count;
    return PageRange{0, n};
  }
  if (num <= 0) return Fail(Err::New("do not specify how many records will show in one page"));
  const auto p = static_cast<uint64_t>(page), n = static_cast<uint64_t>(num);
  // With count 10, page 2 and num 6, 6 > 10 / 2 gives the empty range {10, 10} without
  // multiplying.
  if (p != 0 && n > count / p) return PageRange{count, count};  // past the end, and no overflow
  const uint64_t first = p * n;
  if (first >= count) return PageRange{count, count};
  // Pages count from 0: count 10, page 1 and num 6 give [6, 10), the last page cut short.
  return PageRange{static_cast<size_t>(first), static_cast<size_t>(std::min<uint64_t>(count, first + n))};
}

}  // namespace zerra::docdb
