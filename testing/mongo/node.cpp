#include "testing/mongo/node.h"

namespace zerra::testing::mongo {

Node Node::FromValue(const bson_value_t& v) {
  Node n;
  n.type = v.value_type;
  if (v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY) {
    n.scalar = OwnedValue(v);
    return n;
  }
  bson_iter_t it;
  if (IterValue(v, &it)) {
    while (bson_iter_next(&it)) n.kids.emplace_back(bson_iter_key(&it), FromValue(*bson_iter_value(&it)));
  }
  return n;
}

// The pointer leads into kids, so an append or removal on this node can invalidate it. With
// duplicate names the first one wins.
Node* Node::Find(std::string_view name) {
  for (auto& [k, v] : kids)
    if (k == name) return &v;
  return nullptr;
}

const Node* Node::Find(std::string_view name) const {
  for (const auto& [k, v] : kids)
    if (k == name) return &v;
  return nullptr;
}

bool Node::Remove(std::string_view name) {
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if (it->first == name) {
      kids.erase(it);
      return true;
    }
  }
  return false;
}

void Node::Set(std::string_view name, Node value) {
  if (Node* n = Find(name)) {
    *n = std::move(value);
    return;
  }
  kids.emplace_back(std::string(name), std::move(value));
}

namespace {
void AppendKids(const Node& n, bson_t* out) {
  size_t i = 0;
  for (const auto& [k, v] : n.kids) {
    if (n.type == BSON_TYPE_ARRAY) {
      // Element names come from the position, not the stored key: after removing the first of
      // three elements the others are written as "0" and "1".
      char buf[16];
      const char* key;
      size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      v.AppendTo(out, std::string_view(key, len));
    } else {
      v.AppendTo(out, k);
    }
    ++i;
  }
}
}  // namespace

void Node::AppendTo(bson_t* out, std::string_view key) const {
  int klen = static_cast<int>(key.size());
  if (type == BSON_TYPE_DOCUMENT) {
    bson_t child;
    bson_append_document_begin(out, key.data(), klen, &child);
    AppendKids(*this, &child);
    bson_append_document_end(out, &child);
  } else if (type == BSON_TYPE_ARRAY) {
    bson_t child;
    bson_append_array_begin(out, key.data(), klen, &child);
    AppendKids(*this, &child);
    bson_append_array_end(out, &child);
  } else {
    bson_append_value(out, key.data(), klen, &scalar.get());
  }
}

Doc Node::ToDoc(size_t size_hint) const {
  bson_t* b = size_hint > 256 ? bson_sized_new(size_hint + size_hint / 8) : bson_new();
  AppendKids(*this, b);
  return Doc::Take(b);
}

OwnedValue Node::ToValue() const {
  if (!is_container()) return scalar;
  Doc d = ToDoc();
  bson_value_t v = d.Value();
  // BSON lays out an array like a document with numbered keys, so changing the type tag is enough.
  v.value_type = type;
  return OwnedValue(v);
}

}  // namespace zerra::testing::mongo
