// The line protocol of the InfluxDB servers: one point per line,
//   measurement,tag=value field=1i,text="a \"b\"" 1710493620000000000
// Points are checked before anything is written: a call that refuses a point
// leaves the output as it was.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json.h"
#include "base/timeval.h"

namespace zerra::tsdb::lineproto {

enum class Dialect {
  V1,  // no unsigned type: unsigned values up to 2^63-1 go as signed ones
  V2,  // unsigned values with "u"
};

// Appends one line (with its line feed). Tags with an empty value are left out;
// the zero time writes no time, so the server uses its own.
Err AppendPoint(std::string& out, std::string_view measurement,
                const std::map<std::string, std::string>& tags,
                const std::map<std::string, json::Value>& fields, const zerra::Time& time, Dialect dialect);

}  // namespace zerra::tsdb::lineproto
