/*
 * Builds errors as shared, immutable nodes and searches the tree that wrapping forms. Copies of an
 * Err share one node, which gives an error its identity, and a null node means no error.
 */
#include "base/err.h"

namespace zerra {

Err Err::New(std::string text) {
  Err e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), nullptr, {}});
  return e;
}

Err Err::Wrap(std::string text, Err inner) {
  std::vector<Err> v;
  if (inner) v.push_back(std::move(inner));
  return Wrap(std::move(text), std::move(v));
}

Err Err::Wrap(std::string text, std::vector<Err> inner) {
  Err e;
  // Empty errors are dropped, yet the result is an error even when nothing remains to wrap.
  std::erase_if(inner, [](const Err& x) { return !x; });
  e.node_ = std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(inner)});
  return e;
}

Err Err::FromRecord(std::shared_ptr<ErrorRecord> record) {
  if (!record) return {};
  Err e;
  e.node_ = std::make_shared<const Node>(Node{{}, std::move(record), {}});
  return e;
}

std::string Err::Message() const {
  if (!node_) return {};
  // The text is asked for on each call, so later changes to the record show.
  if (node_->record) return node_->record->Text();
  return node_->text;
}

const std::vector<Err>& Err::Wrapped() const {
  // Static, so the returned reference outlives the call.
  static const std::vector<Err> kNone;
  return node_ ? node_->wrapped : kNone;
}

bool Err::Is(const Err& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  // Separate FromRecord calls on one record make different nodes that still match.
  if (node_->record && target.node_->record && node_->record == target.node_->record) return true;
  for (const auto& w : node_->wrapped)
    if (w.Is(target)) return true;
  return false;
}

std::shared_ptr<ErrorRecord> Err::Record() const {
  return FindRecord([](const ErrorRecord&) { return true; });
}

}  // namespace zerra
