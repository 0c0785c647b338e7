/*
 * Translates a user group's metadata between its JSON text and GroupMeta. Parsing starts from a
 * default record and overwrites a field for each key it knows, so missing and unknown keys are
 * passed over; the first value of the wrong type ends it with an error.
 */
#include "base/json.h"
#include "base/printf.h"
#include "base/text.h"
#include "controller/structs/user.h"

namespace zerra::structs {
namespace {

// Reads an integer the way the metadata was written: a JSON number without a fraction.
Err ReadType(const json::Value& v, int& out) {
  // Null counts as not given: out keeps its value and no error is reported.
  if (v.is_null()) return {};
  if (v.is_number_integer() || v.is_number_unsigned()) {
    auto n = v.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return Errorf("group metadata: Type %d out of range", n);
    out = static_cast<int>(n);
    return {};
  }
  // 2.0 equals its whole part and is read as 2; 1.5 is cut to 1, differs and is refused.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d < INT32_MIN || d > INT32_MAX)
      return Errorf("group metadata: Type %v is not an integer", d);
    out = static_cast<int>(d);
    return {};
  }
  return Errorf("group metadata: Type must be a number, got %s", v.type_name());
}

}  // namespace

Result<GroupMeta> ParseUserGroupMeta(std::string_view meta) {
  auto doc = json::Parse(meta);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail(Errorf("group metadata: expected a JSON object, got %s", doc->type_name()));
  GroupMeta out;
  for (const auto& [key, value] : doc->items()) {
    // If a text holds both "type" and "TYPE", the one visited later stands.
    if (EqualFold(key, "Type")) {
      if (Err err = ReadType(value, out.Type)) return Fail(err);
    } else if (EqualFold(key, "Remark")) {
      // Must come before the text check, which would refuse a null.
      if (value.is_null()) continue;
      if (!value.is_string())
        return Fail(Errorf("group metadata: Remark must be a text, got %s", value.type_name()));
      out.Remark = value.get<std::string>();
    }
  }
  return out;
}

Result<std::string> MarshalUserGroupMeta(const GroupMeta& meta) {
  // In the record's field order, as earlier versions wrote it.
  json::OrderedValue doc;
  doc["Type"] = meta.Type;
  doc["Remark"] = meta.Remark;
  return json::Marshal(doc);
}

}  // namespace zerra::structs
