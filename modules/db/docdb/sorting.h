// The sorting text of finds ({"fields": [...], "asc": [...]}) and the paging rule
// that every backend applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace zerra::docdb {

// Builds a sorting text: records ordered by the first field, ties by the next.
struct Sorting {
  // Absent until filled: a fresh builder writes both as null; after Clear, as empty lists.
  std::optional<std::vector<std::string>> Fields;
  std::optional<std::vector<bool>> Asc;

  Sorting& Ascending(std::string field);
  Sorting& Descending(std::string field);
  Result<std::string> Build() const;
  Err Clear();
};

// Reads a sorting text; refuses lists of different lengths. An empty text is no sorting.
Result<Sorting> ParseSorting(std::string_view text);

// The half-open range [first, last) of `count` sorted records that a page asks for.
// page < 0: no paging, num > 0 only limits; page >= 0 needs num > 0.
struct PageRange {
  size_t first = 0;
  size_t last = 0;
};
Result<PageRange> Paginate(size_t count, int64_t page, int64_t num);

}  // namespace zerra::docdb
