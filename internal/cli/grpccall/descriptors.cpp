#include <google/protobuf/descriptor.h>

#include "base/printf.h"
#include "base/text.h"
#include "internal/cli/grpccall/grpccall.h"

namespace zerra::grpccall {
namespace {

// The text folded for comparison with ASCII names: ASCII letters in lower case, and
// the two non-ASCII letters whose simple case folding reaches an ASCII one (U+017F
// long s, U+212A Kelvin sign). Other bytes stay as they are and match no ASCII name.
std::string FoldForASCII(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      char c = s[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

Result<const pb::ServiceDescriptor*> resolveService(const std::string& name) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  if (const pb::ServiceDescriptor* s = pool->FindServiceByName(name)) return s;
  if (pool->FindFileContainingSymbol(name)) return Fail(Errorf("%s is not a service descriptor", name));
  const Err cause = Err::New("no descriptor of that name");
  return Fail(
      Err::Wrap(Sprintf("service %s not found in generated descriptors: %s", name, cause.Message()), cause));
}

std::string normalizeMethodName(std::string_view text) {
  text = TrimSpace(text);
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos)
    return std::string(text.substr(slash + 1));
  if (size_t dot = text.rfind('.'); dot != std::string_view::npos) return std::string(text.substr(dot + 1));
  return std::string(text);
}

Result<std::pair<const pb::ServiceDescriptor*, const pb::MethodDescriptor*>> resolveMethod(
    const std::string& service, const std::string& method_text) {
  auto svc = resolveService(service);
  if (!svc) return Fail(svc.error());
  const std::string want = FoldForASCII(normalizeMethodName(method_text));
  for (int i = 0; i < (*svc)->method_count(); i++) {
    const pb::MethodDescriptor* m = (*svc)->method(i);
    if (FoldForASCII(m->name()) == want) return std::pair{*svc, m};
  }
  return Fail(Errorf("method %q not found on %s", method_text, (*svc)->full_name()));
}

std::string fullMethod(const pb::ServiceDescriptor& service, const pb::MethodDescriptor& method) {
  return "/" + service.full_name() + "/" + method.name();
}

}  // namespace zerra::grpccall
