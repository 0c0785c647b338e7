// The caches, "tags" files and minute-file names of the file time-series store
// (the first byte picks the reader).
#include "fuzz/target.h"
#include "modules/db/tsdb/tsfile.h"

ZERRA_FUZZ_TARGET(tsfile_cache) {
  using namespace zerra::tsdb;
  if (data.empty()) return;
  const char pick = data.front();
  data.remove_prefix(1);
  switch (pick % 4) {
    case 0:
      (void)ParseLastWrite(data);
      break;
    case 1:
      (void)ParseTagsTable(data);
      break;
    case 2:
      (void)ParseTags(data);
      break;
    case 3:
      if (auto t = ParseMinuteName(data)) ZERRA_FUZZ_CHECK(ParseMinuteName(MinuteName(*t)) == t);
      break;
  }
}
