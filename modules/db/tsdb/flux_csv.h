// The annotated CSV of Flux answers, read record by record as the body arrives:
//
//   #datatype,string,long,dateTime:RFC3339,double,string
//   #group,false,false,false,false,true
//   #default,_result,,,,
//   ,result,table,_time,_value,_field
//   ,,0,2024-03-15T09:07:00Z,1.5,usage
//
// An answer may hold several tables, each with its own annotations and header,
// a blank line between them. Values become JSON values: long and unsignedLong
// integers, double (with +Inf, -Inf and NaN), boolean, times as their RFC 3339
// text; string, duration and base64Binary cells stay texts. An empty cell reads
// as its column's default, or else null.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"

namespace zerra::tsdb::fluxcsv {

struct Column {
  std::string name{};
  std::string type{};          // as the answer names it: "long", "dateTime:RFC3339", ...
  std::string defaultValue{};  // empty: none
  bool group = false;
};

struct Table {
  std::vector<Column> columns{};

  // The column of that name, or null.
  const Column* ColumnOf(std::string_view name) const;
};

// One record: a value for each column of its table, in order.
struct Record {
  std::shared_ptr<const Table> table;
  std::vector<json::Value> values;

  const Column* ColumnOf(std::string_view name) const { return table ? table->ColumnOf(name) : nullptr; }
  // The value of that column, or null when the table has no such column.
  const json::Value* Get(std::string_view name) const;
};

// Gets each record; an error stops the reading and is returned by Feed.
using OnRecord = std::function<Err(Record&&)>;

class Reader {
 public:
  struct Limits {
    size_t maxRow = size_t{16} << 20;  // bytes of one row
    size_t maxColumns = 10000;
  };
  explicit Reader(OnRecord onRecord) : Reader(std::move(onRecord), Limits{}) {}
  Reader(OnRecord onRecord, Limits limits) : onRecord_(std::move(onRecord)), limits_(limits) {}

  // Reads the rows the chunk completes. After a failure, nothing more is read.
  Err Feed(std::string_view chunk);
  // The end of the answer: a row or a quoted cell left open is a failure.
  Err Finish();

 private:
  Err row(std::string_view text);
  Err header(std::vector<std::string> cells);
  Err data(std::vector<std::string> cells);

  OnRecord onRecord_;
  Limits limits_;
  Err failed_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ already looked at for the row's end
  bool inQuote_ = false;
  // The annotations of the table being read, then its header.
  std::map<std::string, std::vector<std::string>> annotations_;
  std::shared_ptr<const Table> table_;
  size_t cells_ = 0;  // of each row of the table, the leading annotation cell included
  bool errorTable_ = false;
};

// Reads a whole answer.
Err Read(std::string_view body, const OnRecord& onRecord);

}  // namespace zerra::tsdb::fluxcsv
