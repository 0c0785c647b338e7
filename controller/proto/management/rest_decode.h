// Request decoding of the REST binding: an operation's request message from the
// HTTP request, in one of three forms.
//
//   none   reads nothing (the GET routes whose request is Empty);
//   body   the first JSON value of the body by protobuf's JSON mapping (JSON or
//          schema names, enums by name or number, members that name no field
//          skipped); what follows that value is never read, an empty body leaves
//          the message empty; the query is never read;
//   query  the parameters of the raw query: each name a dotted field path, each
//          part the field's schema name or JSON name; a repeated field takes
//          every repetition in order, a singular one exactly one value; the body
//          is never read.
//
// A failure is a StatusError INVALID_ARGUMENT with the reader's text, and the
// message is left empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"

namespace google::protobuf {
class Message;
}

namespace zerra::management {

enum class RequestForm { kNone, kBody, kQuery };

// Bodies and queries come from outside: they are measured before they are read.
struct RequestLimits {
  size_t max_body_bytes = size_t{32} << 20;
  size_t max_query_bytes = size_t{1} << 20;
  size_t max_query_params = 10000;
  int max_json_depth = 100;  // nested objects and arrays
};

// Fills `request`, a new empty message, from the request as `form` reads it.
Err DecodeRequest(RequestForm form, std::string_view raw_query, std::string_view body,
                  google::protobuf::Message& request, const RequestLimits& limits = {});

// The parts of DecodeRequest; their errors are plain texts.

// The query's parameters grouped by name as written (unescaped), in the order
// the names first appear; each name's values in query order. "+" is a space;
// a malformed escape or a ";" between parameters fails.
using QueryParams = std::vector<std::pair<std::string, std::vector<std::string>>>;
Result<QueryParams> ParseQuery(std::string_view raw_query, const RequestLimits& limits = {});

// Sets the fields the parameters name; names that name no field are ignored.
Err PopulateQueryParameters(google::protobuf::Message& request, const QueryParams& params);

// The first JSON value of `text` (leading white space skipped), or an empty
// view when the text holds only white space. Only that value is checked.
Result<std::string_view> FirstJSONValue(std::string_view text, int max_depth = 100);

}  // namespace zerra::management
