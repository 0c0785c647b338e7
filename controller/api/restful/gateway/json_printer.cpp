/*
 * Writes a protobuf message as JSON by walking its fields through reflection and appending
 * straight to the caller's string. PrintMessage goes through the fields in descriptor order and
 * passes each on to PrintMap or PrintValue, which come back to PrintMessage for nested messages.
 * Types from protobuf's own files leave this path and are written by protobuf's printer, the only
 * step that can fail. An error ends the walk, and what was appended before it stays in the string.
 */
#include "controller/api/restful/gateway/json_printer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zerra::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// 32 bytes hold any value passed here: the shortest text of a double takes at most 24 characters,
// a 64-bit integer at most 20. That is why the error code of to_chars is not looked at.
template <class N>
void AppendNumber(std::string& out, N v) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// For 64-bit integers: a reader that keeps JSON numbers as doubles would lose digits above 2^53.
template <class N>
void AppendQuotedNumber(std::string& out, N v) {
  out += '"';
  AppendNumber(out, v);
  out += '"';
}

// Shortest text that reads back as the same value; the JSON mapping's names
// for the values JSON has no number for.
template <class F>
void AppendFloat(std::string& out, F v) {
  // The value keeps its own type down to to_chars: a float 0.1 is written as 0.1, while widened to
  // double it would come out as 0.10000000149011612.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    AppendNumber(out, v);
  }
}

void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would spread its sign
    // over the high bits, and n >> 18 would index past the alphabet.
    const uint32_t n = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    const char quad[4] = {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                          kAlphabet[n & 63]};
    out.append(quad, 4);
  }
  // One or two bytes are left over, and padding fills the group up to four characters. "hi" gives
  // the indexes 26, 6 and 36, so "aGk=".
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Map keys sort by value: texts bytewise, numbers through a big-endian form
// whose byte order is their numeric order.
std::string MapSortKey(const Message& entry, const Reflection* r, const FieldDescriptor* key) {
  std::string scratch;
  uint64_t n = 0;
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, key);
    case FieldDescriptor::CPPTYPE_INT32:
      // Flipping the top bit puts negative numbers first: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
      // becomes 0x8000000000000000. The 32-bit key is widened with its sign beforehand, so that
      // its sign sits in that top bit.
      n = static_cast<uint64_t>(static_cast<int64_t>(r->GetInt32(entry, key))) ^ (uint64_t{1} << 63);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      n = static_cast<uint64_t>(r->GetInt64(entry, key)) ^ (uint64_t{1} << 63);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      n = r->GetUInt32(entry, key);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      n = r->GetUInt64(entry, key);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      n = r->GetBool(entry, key);
      break;
    // Not reached for a valid schema, as protobuf allows only integer, bool and string map keys.
    default:
      break;
  }
  std::string out(8, '\0');
  // Fills from the last byte backwards, so the most significant byte comes first. Strings compare
  // as unsigned bytes, so 1 (... 00 01) sorts before 256 (... 01 00).
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xFF);
  return out;
}

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  Err PrintMessage(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    // Decided by the path of the proto file that declares the type. Nested messages pass through
    // here too, so a Timestamp inside another message also gets its own form.
    if (d->file()->name().starts_with("google/protobuf/")) return PrintWellKnown(m);
    // Each GetReflection call goes through the descriptor tables' one-time
    // set-up check: once per message here, not once per field.
    const Reflection* r = m.GetReflection();
    out_ += '{';
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (i > 0) out_ += ',';
      out_ += '"';
      out_ += f->json_name();
      out_ += "\":";
      Err err;
      // Has to be asked before is_repeated: a map field is also a repeated field of entries and
      // would otherwise come out as an array.
      if (f->is_map()) {
        err = PrintMap(m, r, f);
      } else if (f->is_repeated()) {
        out_ += '[';
        const int n = r->FieldSize(m, f);
        for (int k = 0; k < n && !err; ++k) {
          if (k > 0) out_ += ',';
          err = PrintValue(m, r, f, k);
        }
        out_ += ']';
      } else {
        err = PrintValue(m, r, f, -1);
      }
      if (err) return err;
    }
    out_ += '}';
    return {};
  }

 private:
  // One value of field `f`: the singular value for index -1, else element `index`.
  Err PrintValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    const bool one = index < 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendNumber(out_, one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendNumber(out_, one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        AppendQuotedNumber(out_, one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        AppendQuotedNumber(out_, one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(out_, one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        AppendFloat(out_, one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, index)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The raw number is read, so a value that the enum does not define is still written.
        AppendNumber(out_, one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, index));
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // The reference points into the message or into scratch_, and the next read may overwrite
        // scratch_. It is used up at once, before any other value is read.
        const std::string& s = one ? r->GetStringReference(m, f, &scratch_)
                                   : r->GetRepeatedStringReference(m, f, index, &scratch_);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          AppendBase64(out_, s);
        } else {
          json::AppendString(out_, s);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (!one) return PrintMessage(r->GetRepeatedMessage(m, f, index));
        // GetMessage on an absent field returns the default instance, which would print as an
        // object full of zeros. Stopping at null also ends the walk for types that contain
        // themselves.
        if (!r->HasField(m, f)) {
          out_ += "null";
          break;
        }
        return PrintMessage(r->GetMessage(m, f));
    }
    return {};
  }

  Err PrintMap(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    // Pairs each sort key with a pointer into the message, so the message must not change while it
    // is printed. Sorting is needed because protobuf leaves the order of map entries unspecified.
    std::vector<std::pair<std::string, const Message*>> entries(r->FieldSize(m, f));
    const Reflection* er = nullptr;  // the entries', one type for all
    for (size_t i = 0; i < entries.size(); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, static_cast<int>(i));
      if (!er) er = entry.GetReflection();
      entries[i] = {MapSortKey(entry, er, key), &entry};
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      const Message& entry = *entries[i].second;
      if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        // For text keys the sort key is the key itself, so it is not read again.
        json::AppendString(out_, entries[i].first);
      } else if (key->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        out_ += er->GetBool(entry, key) ? "\"true\"" : "\"false\"";
      } else {
        // Numeric keys are written quoted, the way 64-bit values already are.
        const size_t at = out_.size();
        if (Err err = PrintValue(entry, er, key, -1)) return err;
        // PrintValue has already quoted 64-bit keys; only 32-bit ones still need it, so 7 becomes
        // "7".
        if (out_[at] != '"') {
          out_.insert(at, 1, '"');
          out_ += '"';
        }
      }
      out_ += ':';
      // A message value that is absent in an entry is an empty message.
      if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (Err err = PrintMessage(er->GetMessage(entry, value))) return err;
      } else if (Err err = PrintValue(entry, er, value, -1)) {
        return err;
      }
    }
    out_ += '}';
    return {};
  }

  // Timestamps, durations, wrappers and the like have forms of their own: protobuf writes them.
  Err PrintWellKnown(const Message& m) {
    google::protobuf::util::JsonPrintOptions options;
    // These two options keep protobuf's output in line with the fields written above: zero values
    // are not left out, and enums are numbers.
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = true;
    std::string text;
    auto status = google::protobuf::util::MessageToJsonString(m, &text, options);
    if (!status.ok()) return Err::New(std::string(status.message()));
    // Escaping the finished text is enough, since in JSON the characters <, > and & can occur only
    // inside strings.
    out_ += json::EscapeHTML(text);
    return {};
  }

  std::string& out_;
  std::string scratch_;
};

}  // namespace

Err AppendMessageJSON(std::string& out, const Message& message) {
  return Printer(out).PrintMessage(message);
}

}  // namespace zerra::gateway
