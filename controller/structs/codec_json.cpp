/*
 * Names JSON value kinds for error texts and reads a time from the forms a date may take in JSON,
 * reducing each $date form to an RFC 3339 text or a millisecond count before building the Time.
 */
#include "controller/structs/codec_json.h"

#include <charconv>

namespace zerra::structs::codec {

std::string_view JsonKind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return "a text";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "an integer";
    case json::Value::value_t::number_float:
      return "a number";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "a document";
    default:
      return "null";
  }
}

Result<Time> JsonTime(const json::Value& v) {
  if (v.is_string()) return Time::ParseRFC3339(v.get<std::string>());
  // An object with further keys beside $date is not taken for a date and ends in the error at the
  // bottom.
  if (v.is_object() && v.size() == 1 && v.contains("$date")) {
    const json::Value& d = v["$date"];
    if (d.is_string()) return Time::ParseRFC3339(d.get<std::string>());
    int64_t ms = 0;
    if (d.is_number_integer()) {
      ms = d.get<int64_t>();
    } else if (d.is_number_float()) {
      if (!StoreWholeDouble(d.get<double>(), ms)) return Fail(Errorf("bad $date %s", d.dump()));
    } else if (d.is_object() && d.contains("$numberLong") && d["$numberLong"].is_string()) {
      const std::string& text = d["$numberLong"].get_ref<const std::string&>();
      // from_chars stops at the first character it can't use, so "12x" yields 12 without an error
      // code; comparing end with the text's end rejects it.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (ec != std::errc() || end != text.data() + text.size())
        return Fail(Errorf("bad $numberLong %q", text));
    } else {
      return Fail(Err::New("expected a date, got an unknown $date form"));
    }
    return TimeFromUnixMilli(ms);
  }
  return Fail(Errorf("expected a date, got %s", JsonKind(v)));
}

}  // namespace zerra::structs::codec
