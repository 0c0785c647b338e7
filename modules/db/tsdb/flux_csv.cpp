/*
 * Turns CSV bytes that arrive in arbitrary pieces into typed records and hands them to a callback.
 * Feed cuts the buffer into rows at line ends outside quotes, row sorts them into blank lines,
 * annotations, headers and data, and header builds the table that data converts cells against.
 * While table_ is set a plain row is data; otherwise it is a header. The first failure, the
 * callback's included, is kept in failed_ and returned by later calls. Finish must follow the last
 * Feed, since it reads a last row without a line end.
 */
#include "modules/db/tsdb/flux_csv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "base/printf.h"
#include "base/timeval.h"

namespace zerra::tsdb::fluxcsv {

namespace {

bool knownType(std::string_view t) {
  static const std::set<std::string, std::less<>> kTypes = {"string",
                                                            "long",
                                                            "unsignedLong",
                                                            "double",
                                                            "boolean",
                                                            "dateTime:RFC3339",
                                                            "dateTime:RFC3339Nano",
                                                            "duration",
                                                            "base64Binary"};
  return kTypes.contains(t);
}

template <class N>
bool whole(std::string_view s, N& out) {
  // from_chars may stop early, so the end is compared as well: "12x" reads as 12 but is refused,
  // and so is a number out of range for N.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<json::Value> convert(std::string_view s, const Column& c) {
  const std::string_view t = c.type;
  if (t == "long") {
    int64_t n;
    if (whole(s, n)) return json::Value(n);
  } else if (t == "unsignedLong") {
    uint64_t n;
    if (whole(s, n)) return json::Value(n);
  } else if (t == "double") {
    if (s == "+Inf" || s == "Inf") return json::Value(std::numeric_limits<double>::infinity());
    if (s == "-Inf") return json::Value(-std::numeric_limits<double>::infinity());
    if (s == "NaN") return json::Value(std::numeric_limits<double>::quiet_NaN());
    double d;
    // from_chars also takes spellings such as "inf" and "nan"; isfinite turns them down, so
    // non-finite values come just from the exact spellings above.
    if (whole(s, d) && std::isfinite(d)) return json::Value(d);
  } else if (t == "boolean") {
    if (s == "true") return json::Value(true);
    if (s == "false") return json::Value(false);
  } else if (t.starts_with("dateTime:")) {
    if (auto tm = zerra::Time::ParseRFC3339(s)) return json::Value(tm->RFC3339Nano());
  } else {
    return json::Value(std::string(s));  // string, duration, base64Binary
  }
  return Fail(Errorf("cannot read %q as %s in column %q", s, c.type, c.name));
}

// The cells of one row; quoted cells lose their quotes and doubled quotes.
std::vector<std::string> cellsOf(std::string_view row) {
  // Starts with one cell, so a row with n commas outside quotes gives n + 1 cells: ",,0" gives two
  // empty cells and "0".
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    const char ch = row[i];
    if (quoted) {
      if (ch != '"') {
        out.back() += ch;
      } else if (i + 1 < row.size() && row[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (ch == ',') {
      out.emplace_back();
    } else if (ch == '"') {
      quoted = true;
    } else {
      out.back() += ch;
    }
  }
  return out;
}

}  // namespace

const Column* Table::ColumnOf(std::string_view name) const {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const json::Value* Record::Get(std::string_view name) const {
  if (!table) return nullptr;
  for (size_t i = 0; i < table->columns.size() && i < values.size(); ++i) {
    if (table->columns[i].name == name) return &values[i];
  }
  return nullptr;
}

Err Reader::Feed(std::string_view chunk) {
  if (failed_) return failed_;
  buf_.append(chunk);
  size_t start = 0;
  // Resumes at scanned_, because inQuote_ already reflects the bytes before it; reading them again
  // would toggle the quotes a second time.
  for (size_t i = scanned_; i < buf_.size(); ++i) {
    const char ch = buf_[i];
    if (ch == '"') {
      inQuote_ = !inQuote_;  // a doubled quote toggles twice
    } else if (ch == '\n' && !inQuote_) {
      std::string_view text(buf_.data() + start, i - start);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (Err e = row(text)) return failed_ = e;
      start = i + 1;
    }
  }
  // The views passed to row point into buf_, so the finished rows are erased after the loop and
  // not inside it. What remains is the open row, moved to the front and already scanned.
  buf_.erase(0, start);
  scanned_ = buf_.size();
  if (buf_.size() > limits_.maxRow) {
    return failed_ = Errorf("a row of the answer is longer than %d bytes", limits_.maxRow);
  }
  return {};
}

Err Reader::Finish() {
  if (failed_) return failed_;
  if (inQuote_) return failed_ = Err::New("the answer ends inside a quoted cell");
  if (!buf_.empty()) {
    std::string rest = std::exchange(buf_, {});
    if (rest.ends_with('\r')) rest.pop_back();
    if (Err e = row(rest)) return failed_ = e;
  }
  if (!annotations_.empty() && !table_) return failed_ = Err::New("the answer ends before a table's header");
  return {};
}

Err Reader::row(std::string_view text) {
  if (text.empty()) {  // the end of a table
    annotations_.clear();
    table_.reset();
    return {};
  }
  std::vector<std::string> cells = cellsOf(text);
  // The extra one is the leading annotation cell, which is not a column.
  if (cells.size() > limits_.maxColumns + 1) {
    return Errorf("a row of the answer has more than %d columns", limits_.maxColumns);
  }
  if (cells[0].starts_with('#')) {
    if (table_) {  // annotations right after rows start the next table
      annotations_.clear();
      table_.reset();
    }
    std::string name = std::move(cells[0]);
    cells.erase(cells.begin());
    annotations_[name] = std::move(cells);
    return {};
  }
  if (!table_) return header(std::move(cells));
  return data(std::move(cells));
}

Err Reader::header(std::vector<std::string> cells) {
  auto table = std::make_shared<Table>();
  // operator[] adds an empty entry for an annotation the answer did not give. std::map keeps
  // earlier references valid through these insertions.
  const auto& types = annotations_["#datatype"];
  const auto& groups = annotations_["#group"];
  const auto& defaults = annotations_["#default"];
  for (size_t i = 1; i < cells.size(); ++i) {
    Column c;
    c.name = std::move(cells[i]);
    // Without a #datatype row the columns are strings. If that row is shorter than the header, the
    // columns past its end get an empty type, which knownType refuses.
    c.type = types.empty() ? "string" : (i - 1 < types.size() ? types[i - 1] : "");
    if (!knownType(c.type)) return Errorf("unknown type %q of column %q", c.type, c.name);
    c.group = i - 1 < groups.size() && groups[i - 1] == "true";
    if (i - 1 < defaults.size()) c.defaultValue = defaults[i - 1];
    table->columns.push_back(std::move(c));
  }
  // A table with exactly these two columns carries the server's error; data then returns its first
  // column as the failure instead of making a record.
  errorTable_ = table->columns.size() == 2 && table->columns[0].name == "error" &&
                table->columns[1].name == "reference";
  cells_ = cells.size();
  table_ = std::move(table);
  return {};
}

Err Reader::data(std::vector<std::string> cells) {
  if (cells.size() != cells_) {
    return Errorf("a row of the answer has %d cells where its header has %d", cells.size(), cells_);
  }
  if (errorTable_) {
    const std::string& text = cells[1];
    return Err::New(text.empty() ? "the query failed without a message" : text);
  }
  // The record shares ownership of the table, so it can outlive the reader's own table_, which row
  // resets at the next table.
  Record r{table_, {}};
  r.values.reserve(cells.size() - 1);
  for (size_t i = 1; i < cells.size(); ++i) {
    const Column& c = table_->columns[i - 1];
    // With the default "_result", an empty cell reads as "_result"; with no default it becomes a
    // null value, so values stays aligned with the columns.
    const std::string& text = cells[i].empty() ? c.defaultValue : cells[i];
    if (text.empty()) {
      r.values.emplace_back();
      continue;
    }
    auto v = convert(text, c);
    if (!v) return v.error();
    r.values.push_back(std::move(*v));
  }
  return onRecord_(std::move(r));
}

Err Read(std::string_view body, const OnRecord& onRecord) {
  Reader reader(onRecord);
  if (Err e = reader.Feed(body)) return e;
  return reader.Finish();
}

}  // namespace zerra::tsdb::fluxcsv
