/*
 * Keeps the index table of the stored record types and looks a collection's entry up in it when
 * its open options are made; a name absent from the table still gets options, just without
 * indexes.
 */
#include "controller/structs/collections.h"

namespace zerra::structs {

const IndexTable& docDBIndexOptions() {
  // Built on the first call; the language makes that first initialisation thread-safe.
  static const IndexTable table = {
      {"Network",
       {{"id", {.Sparse = false, .Unique = true}}, {"rootid;name", {.Sparse = false, .Unique = true}}}},
      {"Node",
       {{"id", {.Sparse = false, .Unique = true}}, {"rootid;name", {.Sparse = false, .Unique = true}}}},
      {"Link", {{"id", {.Sparse = false, .Unique = true}}}},
      {"NodeGroup",
       {{"id", {.Sparse = false, .Unique = true}}, {"nodes", {.Sparse = true, .Unique = false}}}},
  };
  return table;
}

docdb::CollOptions GetDocDBCollOptions(std::string_view collName) {
  docdb::CollOptions options;
  const IndexTable& table = docDBIndexOptions();
  if (auto it = table.find(collName); it != table.end()) options.Indexes = it->second;
  options.UseRawFormat = true;
  options.RebuildIndex = false;
  return options;
}

}  // namespace zerra::structs
