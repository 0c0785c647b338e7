// Store queries and errors that the inventory operations share.
#pragma once

#include <string>

#include "base/err.h"
#include "common/error_handler.h"
#include "controller/utils/json_builder.h"
#include "modules/errors/errors.h"

namespace zerra::server {

// {"id": id} for one id or a list of them.
inline std::string idQuery(const auto& id) {
  auto q = utils::JBuilder();
  q.Set("id", id);
  return q.Build();
}
// {key: value}: an update, or an entry of an array append or delete.
inline std::string oneField(const std::string& key, const auto& value) {
  auto q = utils::JBuilder();
  q.Set(key, value);
  return q.Build();
}

// Undoes an insert the store answered with a failure, after the new id was added
// to its parent's list. The store may have applied the insert all the same (its
// answer lost on the way), so the record is deleted first, and the parent's entry
// only once that worked: walks skip an id without a record, but a stored record
// its parent does not list would be loaded at the next start and never reached.
template <class Records, class Parents>
Err undoInsert(const Records& records, const std::string& id, const Parents& parents,
               const std::string& parentID, const std::string& entry) {
  if (Err e = records.DeleteRecords(idQuery(id))) return e;
  return parents.ArrayDelete(idQuery(parentID), entry);
}

// A store failure where the operation stops, with the store's message.
inline Err internalError(const Err& e) {
  return common::NewError("shared.system.internal", errors::WithReason(e.Message()));
}
inline Err networkNotFound(const std::string& id) {
  return common::NewError("zerra.network.not_found", errors::WithMeta("id", id));
}
inline Err locationInvalid() {
  return common::NewError("shared.request.param_invalid", errors::WithMeta("field", "location"),
                          errors::WithReason("location not valid"));
}

}  // namespace zerra::server
