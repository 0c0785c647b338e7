/*
 * Fills a protobuf request message from either a JSON body or a URL query string. DecodeRequest
 * picks the source. A body is cut down to its first JSON value by JSONScanner and then mapped by
 * protobuf; a query is split and unescaped by ParseQuery, and each dotted name is resolved against
 * the message's descriptor and set through reflection. The limits on size, nesting and parameter
 * count are checked before the work they bound. A failure of either source leaves DecodeRequest as
 * an INVALID_ARGUMENT status with the message emptied.
 */
#include "controller/proto/management/rest_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/printf.h"
#include "base/text.h"
#include "common/grpc_error.h"

namespace zerra::management {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- JSON body ------------------------------------------------------------

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds where the first JSON value ends, checking its syntax and nesting on the
// way; the mapping onto the message is protobuf's.
class JSONScanner {
 public:
  JSONScanner(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  // The result is a view into the text given to the constructor, which must outlive it. Blank
  // input gives an empty view, not an error, and whatever follows the value is left unread:
  // {"a":1} xyz gives {"a":1}.
  Result<std::string_view> First() {
    SkipSpace();
    if (pos_ == s_.size()) return std::string_view();
    const size_t start = pos_;
    // The outermost container has depth 1, so a limit of 1 takes {"a":1} but refuses {"a":[]}.
    // Scalars are not checked against the limit.
    if (!Value(1)) return Fail(Err::New(error_));
    return s_.substr(start, pos_ - start);
  }

 private:
  bool Value(int depth) {
    if (pos_ == s_.size()) return Unexpected();
    switch (s_[pos_]) {
      case '{':
        return Container(depth, '}');
      case '[':
        return Container(depth, ']');
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // A character that starts no value, such as ] or x, also lands here and fails at its own
        // offset.
        return Number();
    }
  }

  // An object (members "key": value) or an array, after its opening bracket.
  bool Container(int depth, char close) {
    // Value and Container call each other, so this check is what bounds the stack that nested
    // input can use.
    if (depth > max_depth_) {
      error_ = Sprintf("JSON nested deeper than %d levels", max_depth_);
      return false;
    }
    ++pos_;
    SkipSpace();
    if (Peek(close)) return ++pos_, true;
    for (;;) {
      if (close == '}') {
        // When String fails, it has left pos_ on the bad byte, so calling Unexpected again reports
        // the same place.
        if (!Peek('"') || !String()) return Unexpected();
        SkipSpace();
        if (!Peek(':')) return Unexpected();
        ++pos_;
        SkipSpace();
      }
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Peek(close)) return ++pos_, true;
      if (!Peek(',')) return Unexpected();
      ++pos_;
      // After a comma another element is required, so [1,] fails at the closing bracket.
      SkipSpace();
    }
  }

  bool String() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, true;
      // Control characters must be written as escapes. Bytes from 0x80 up pass here without a
      // UTF-8 check.
      if (c < 0x20) return Unexpected();
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (++pos_ == s_.size()) break;
      const char e = s_[pos_];
      if (e == 'u') {
        // pos_ is on the u, so its hex digits are at distances 1 to 4. On a bad or absent digit
        // pos_ moves there first, so that the error names that position.
        for (int k = 1; k <= 4; ++k)
          if (pos_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_ + k])))
            return pos_ += k, Unexpected();
        pos_ += 5;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++pos_;
      } else {
        return Unexpected();
      }
    }
    return Unexpected();
  }

  bool Number() {
    if (Peek('-')) ++pos_;
    // A leading zero ends the integer part, so [01] fails at the 1, where the array expects a
    // comma or its end.
    if (Peek('0')) {
      ++pos_;
    } else if (!Digits()) {
      return Unexpected();
    }
    if (Peek('.')) {
      ++pos_;
      if (!Digits()) return Unexpected();
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!Digits()) return Unexpected();
    }
    return true;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (!Peek(c)) return Unexpected();
      ++pos_;
    }
    return true;
  }

  // Describes the byte at pos_, or the end of the input, and returns false so that callers can
  // return its result directly.
  bool Unexpected() {
    if (pos_ >= s_.size()) {
      error_ = "unexpected end of JSON input";
    } else {
      error_ =
          Sprintf("invalid character %q at offset %d of JSON input", std::string_view(&s_[pos_], 1), pos_);
    }
    return false;
  }

  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }

  std::string_view s_;
  int max_depth_;
  // Offset of the next unread byte, counted from zero; after a failure it marks the offending one.
  size_t pos_ = 0;
  std::string error_;
};

Err DecodeBody(std::string_view body, Message& request, const RequestLimits& limits) {
  if (body.size() > limits.max_body_bytes)
    return Err::New(Sprintf("request body larger than %d bytes", limits.max_body_bytes));
  // Scanning first means protobuf gets a single value whose nesting is already within the limit.
  auto value = FirstJSONValue(body, limits.max_json_depth);
  if (!value) return value.error();
  // An empty or blank body is a valid request with all fields at their defaults.
  if (value->empty()) return {};
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(value->data(), value->size()), &request, options);
  if (!status.ok()) return Err::New(std::string(status.message()));
  return {};
}

// ---- query ----------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component with "+" as a space and %XX escapes decoded.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // The bounds checks turn an escape cut off by the end of the text, such as %4, into -1 and
      // so into an error.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(Err::New(Sprintf("invalid URL escape %q", s.substr(i, 3))));
      // For %2B this is 2 << 4 | 11 = 43, the plus sign, which stays a plus because decoded output
      // isn't looked at again.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

// Looks a path part up as the schema name, then as the JSON name.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view name) {
  const std::string key(name);
  if (const FieldDescriptor* f = d->FindFieldByName(key)) return f;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->json_name() == key) return d->field(i);
  return nullptr;
}

// Only these spellings count; "yes", "tRue" and an empty value are errors.
Result<bool> ParseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "True", "true"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "False", "false"};
  for (auto t : kTrue)
    if (v == t) return true;
  for (auto f : kFalse)
    if (v == f) return false;
  return Fail(Err::New(Sprintf("invalid boolean %q", v)));
}

template <class N>
Result<N> ParseNumber(std::string_view v, std::string_view kind) {
  N n{};
  // from_chars ignores the locale and takes neither leading spaces nor a plus sign, nor a minus
  // for unsigned types. It stops at the first character it can't use, so `end` is compared below
  // to refuse "12x".
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range)
    return Fail(Err::New(Sprintf("%q is out of range for %s", v, kind)));
  if (ec != std::errc() || end != v.data() + v.size() || v.empty())
    return Fail(Err::New(Sprintf("invalid %s %q", kind, v)));
  return n;
}

// Floating-point values as the JSON mapping writes them, special values included.
template <class F>
Result<F> ParseFloat(std::string_view v, std::string_view kind) {
  if (v == "NaN") return std::numeric_limits<F>::quiet_NaN();
  if (v == "Infinity") return std::numeric_limits<F>::infinity();
  if (v == "-Infinity") return -std::numeric_limits<F>::infinity();
  // from_chars also reads "inf" and "nan", which the mapping does not.
  const size_t digit = v.starts_with('-') ? 1 : 0;
  if (v.size() <= digit || v[digit] < '0' || v[digit] > '9')
    return Fail(Err::New(Sprintf("invalid %s %q", kind, v)));
  // Read as double even for float, so the range is checked before narrowing: 1e39 fits a double
  // but not a float, and casting it would be undefined.
  auto d = ParseNumber<double>(v, kind);
  if (!d) return Fail(d.error());
  if (std::isinf(*d) || std::abs(*d) > std::numeric_limits<F>::max())
    return Fail(Err::New(Sprintf("%q is out of range for %s", v, kind)));
  return static_cast<F>(*d);
}

// Standard or URL-safe Base64, padded or not.
Result<std::string> ParseBase64(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : v) {
    int x = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' || c == '-' ? 62
            : c == '/' || c == '_' ? 63
                                   : -1;
    if (x < 0) return Fail(Err::New("invalid Base64 data"));
    // Old bits fall off the top of `acc`, which is harmless because only the low `bits` bits are
    // still wanted.
    acc = acc << 6 | static_cast<uint32_t>(x);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone last character carries 6 bits, too few for a byte. Two leave 4 spare bits and three
  // leave 2, which are dropped: "Cg" holds 12 bits, giving the byte 0x0A and 4 spare.
  if (bits >= 6) return Fail(Err::New("invalid Base64 data"));
  return out;
}

// An enum value by name or number; an open enum takes numbers it does not list.
Result<int> ParseEnum(const FieldDescriptor* f, std::string_view v) {
  if (const auto* e = f->enum_type()->FindValueByName(std::string(v))) return e->number();
  // A proto3 enum is open and takes any int32; otherwise the number must be listed. Enum names
  // can't start with a digit, so trying the name first is never ambiguous.
  auto n = ParseNumber<int32_t>(v, "enum value");
  if (!n || (f->file()->syntax() != FileDescriptor::SYNTAX_PROTO3 && !f->enum_type()->FindValueByNumber(*n)))
    return Fail(Err::New(Sprintf("%q is not a value of %s", v, f->enum_type()->full_name())));
  return *n;
}

template <class T>
using Setter = void (Reflection::*)(Message*, const FieldDescriptor*, T) const;

template <class T>
Err Store(Message& m, const FieldDescriptor* f, Result<T> parsed, Setter<T> set, Setter<T> add) {
  // A value that fails to parse is reported before the message is touched.
  if (!parsed) return parsed.error();
  (m.GetReflection()->*(f->is_repeated() ? add : set))(&m, f, std::move(*parsed));
  return {};
}

// Sets (or adds, for a repeated field) one value given as text.
Err SetValue(Message& m, const FieldDescriptor* f, std::string_view v) {
  using R = Reflection;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_BYTES)
        return Store<std::string>(m, f, ParseBase64(v), &R::SetString, &R::AddString);
      // Only string fields need valid UTF-8; the bytes case above has already returned.
      if (!ValidUTF8(v)) return Err::New("invalid UTF-8");
      return Store<std::string>(m, f, std::string(v), &R::SetString, &R::AddString);
    case FieldDescriptor::CPPTYPE_BOOL:
      return Store<bool>(m, f, ParseBool(v), &R::SetBool, &R::AddBool);
    case FieldDescriptor::CPPTYPE_INT32:
      return Store<int32_t>(m, f, ParseNumber<int32_t>(v, "int32"), &R::SetInt32, &R::AddInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return Store<int64_t>(m, f, ParseNumber<int64_t>(v, "int64"), &R::SetInt64, &R::AddInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
      return Store<uint32_t>(m, f, ParseNumber<uint32_t>(v, "uint32"), &R::SetUInt32, &R::AddUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
      return Store<uint64_t>(m, f, ParseNumber<uint64_t>(v, "uint64"), &R::SetUInt64, &R::AddUInt64);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Store<float>(m, f, ParseFloat<float>(v, "float"), &R::SetFloat, &R::AddFloat);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Store<double>(m, f, ParseFloat<double>(v, "double"), &R::SetDouble, &R::AddDouble);
    case FieldDescriptor::CPPTYPE_ENUM:
      // SetEnumValue takes a plain int, so a number without a name can be stored.
      return Store<int>(m, f, ParseEnum(f, v), &R::SetEnumValue, &R::AddEnumValue);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return Err::New(Sprintf("unsupported message type: %q", f->message_type()->full_name()));
}

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Follows a dotted name such as "location.latitude" down to its last field and stores the values
// there.
Err PopulateField(Message& root, std::string_view name, const std::vector<std::string>& values) {
  // Resolve the whole path first, so a parameter that is ignored or fails
  // leaves no empty message behind.
  std::vector<const FieldDescriptor*> path;
  const Descriptor* d = root.GetDescriptor();
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    const FieldDescriptor* f = FindField(d, part);
    // An unknown name is skipped without an error, at whatever depth it occurs.
    if (f == nullptr) return {};
    path.push_back(f);
    if (dot == std::string_view::npos) break;
    // Only a single message can be stepped into. Maps are repeated fields in protobuf, so a path
    // through one ends here too.
    if (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
      return Errorf("invalid path: %q is not a message", part);
    d = f->message_type();
    start = dot + 1;
  }
  const FieldDescriptor* leaf = path.back();
  // The query a=1&a=2 reaches this when `a` is not repeated.
  if (!leaf->is_repeated() && values.size() > 1)
    return Errorf("too many values for field %q: %s", leaf->name(), JoinValues(values));
  Message* m = &root;
  // MutableMessage creates each message on the way to the leaf if it isn't set yet.
  for (size_t i = 0; i + 1 < path.size(); ++i) m = m->GetReflection()->MutableMessage(m, path[i]);
  for (const auto& v : values)
    if (Err err = SetValue(*m, leaf, v)) return Errorf("parsing field %q: %w", leaf->name(), err);
  return {};
}

}  // namespace

Result<std::string_view> FirstJSONValue(std::string_view text, int max_depth) {
  return JSONScanner(text, max_depth).First();
}

Result<QueryParams> ParseQuery(std::string_view raw, const RequestLimits& limits) {
  if (raw.size() > limits.max_query_bytes)
    return Fail(Err::New(Sprintf("query longer than %d bytes", limits.max_query_bytes)));
  QueryParams params;
  // Maps a decoded key to its position in `params`, which keeps parameters in order of first
  // appearance and gathers repeats under one entry.
  std::unordered_map<std::string, size_t> index;
  size_t count = 0;
  // After the last pair `start` is raw.size() + 1, which ends the loop; an empty query makes one
  // pass over an empty pair.
  for (size_t start = 0; start <= raw.size();) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    // Tested before unescaping, so a semicolon sent as %3B is accepted as data.
    if (pair.find(';') != std::string_view::npos)
      return Fail(Err::New("invalid semicolon separator in query"));
    // Counts pairs, not distinct names, so a=1&a=2 counts as two; empty pairs are not counted.
    if (++count > limits.max_query_params)
      return Fail(Err::New(Sprintf("query has more than %d parameters", limits.max_query_params)));
    // Splits at the first equals sign, so q=a=b has the value "a=b", and a name without one gets
    // an empty value. Unescaping comes after the split, so %26 and %3D stay part of the data.
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    // The key is copied here because the next line moves it into `params` when it is new.
    auto [it, added] = index.try_emplace(*key, params.size());
    if (added) params.emplace_back(std::move(*key), std::vector<std::string>());
    params[it->second].second.push_back(std::move(*value));
  }
  return params;
}

Err PopulateQueryParameters(Message& request, const QueryParams& params) {
  for (const auto& [name, values] : params)
    if (Err err = PopulateField(request, name, values)) return err;
  return {};
}

Err DecodeRequest(RequestForm form, std::string_view raw_query, std::string_view body, Message& request,
                  const RequestLimits& limits) {
  Err err;
  if (form == RequestForm::kBody) {
    err = DecodeBody(body, request, limits);
  } else if (form == RequestForm::kQuery) {
    auto params = ParseQuery(raw_query, limits);
    err = params ? PopulateQueryParameters(request, *params) : params.error();
  }
  if (!err) return {};
  // Fields stored before the failing one would otherwise remain, so the caller never sees a
  // half-filled request.
  request.Clear();
  return common::StatusErr(grpc::StatusCode::INVALID_ARGUMENT, err.Message());
}

}  // namespace zerra::management
