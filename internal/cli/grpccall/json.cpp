/*
 * Turns protobuf messages and message types into JSON text with two-blank indentation. One path
 * encodes a live message to bytes and has the library translate those bytes through a type
 * resolver; the other walks a type's descriptor and writes a skeleton body without needing a
 * message. Both keep the field names of the .proto source, so a name shown in a template matches
 * the one in printed output.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <memory>

#include "base/json.h"
#include "base/printf.h"
#include "internal/cli/grpccall/grpccall.h"

namespace zerra::grpccall {
namespace {

// Protobuf's printer indents by one blank a level; each line's leading blanks are
// indentation only (strings cannot hold a raw line feed), so doubling them is safe.
std::string DoubleIndent(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 4);
  bool line_start = true;
  for (char c : text) {
    // The blank leaves `line_start` set, so a run of blanks at the start of a line is doubled one
    // by one. In ` "n": "1"` the first blank becomes two, while the one after the colon is copied
    // as it is, because the quote has already cleared the flag.
    if (line_start && c == ' ') {
      out += "  ";
      continue;
    }
    line_start = c == '\n';
    out += c;
  }
  return out;
}

// Maps are tested first because protobuf also reports a map field as repeated. The 64-bit kinds
// give a quoted zero, as the JSON mapping writes them as strings, while the narrower integers and
// the floating kinds reach the plain 0.
std::string Placeholder(const pb::FieldDescriptor& f) {
  if (f.is_map()) return "{}";
  if (f.is_repeated()) return "[]";
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return "\"\"";
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return "false";
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return "\"0\"";
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // A proto2 enum need not have a zero value, so its first declared one stands in.
      const pb::EnumValueDescriptor* zero = f.enum_type()->FindValueByNumber(0);
      std::string out;
      json::AppendString(out, zero ? zero->name() : f.enum_type()->value(0)->name());
      return out;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return "null";
    default:
      return "0";
  }
}

}  // namespace

Result<std::string> marshalJSON(const pb::Message& message) {
  constexpr std::string_view kTypeURLPrefix = "type.googleapis.com";
  // Built on the first call and shared by later ones. It resolves only types compiled into the
  // program, not types loaded at run time.
  static const std::unique_ptr<pb::util::TypeResolver> resolver(pb::util::NewTypeResolverForDescriptorPool(
      std::string(kTypeURLPrefix), pb::DescriptorPool::generated_pool()));
  // What the library's own printer does, but from a deterministic encoding, so that
  // map entries come out sorted by key.
  std::string binary;
  {
    // Both streams must be gone before `binary` is read: the coded stream gives back its unused
    // buffer space when destroyed, and until then the string can be longer than the encoding.
    pb::io::StringOutputStream stream(&binary);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) return Fail(Err::New("cannot encode the message"));
  }
  pb::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  opts.preserve_proto_field_names = true;
  std::string text;
  const std::string url = std::string(kTypeURLPrefix) + "/" + message.GetDescriptor()->full_name();
  if (auto status = pb::util::BinaryToJsonString(resolver.get(), url, binary, &text, opts); !status.ok())
    return Fail(Errorf("%s", std::string(status.message())));
  return DoubleIndent(text);
}

Result<std::string> JSONTemplate(const pb::Descriptor& type) {
  std::string out = "{";
  bool first = true;
  for (int i = 0; i < type.field_count(); i++) {
    const pb::FieldDescriptor& f = *type.field(i);
    // Members of a oneof exclude each other, so a body naming several of them would not be a valid
    // request.
    if (f.containing_oneof()) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::AppendString(out, f.name());
    out += ": " + Placeholder(f);
  }
  // With no field written the result is `{}` on one line; otherwise the brace closes on a line of
  // its own.
  out += first ? "}" : "\n}";
  return out;
}

}  // namespace zerra::grpccall
