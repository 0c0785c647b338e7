/*
 * Builds the table that lets callers run an operation while knowing only its index and the base
 * Message type. The operation list is expanded into one row per operation, each pointing to its
 * own Dispatch instantiation, which casts the messages back to their concrete types. CallMethod
 * goes through such a row and turns exceptions into errors.
 */
#include "controller/proto/management/methods.h"

#include <exception>

#include "base/printf.h"

namespace zerra::management {

namespace {

template <class Req, class Resp, Result<Resp> (ManagementServer::*Op)(CallContext&, const Req&)>
Err Dispatch(ManagementServer& impl, CallContext& ctx, const google::protobuf::Message& request,
             google::protobuf::Message& response) {
  // The cast is unchecked: `request` and `response` must have been made from the prototypes of the
  // same table row.
  auto result = (impl.*Op)(ctx, static_cast<const Req&>(request));
  if (!result) return std::move(result.error());
  static_cast<Resp&>(response) = std::move(*result);
  return {};
}

}  // namespace

std::span<const Method> Methods() {
#define ZERRA_MANAGEMENT_METHOD(name, req, resp, verb, path)                               \
  Method{&kOperations[OperationIndex::name], &::zerra_management::req::default_instance(), \
         &::zerra_management::resp::default_instance(),                                    \
         &Dispatch<::zerra_management::req, ::zerra_management::resp, &ManagementServer::name>},
  // Built on the first call and kept for the life of the program, so the returned span stays
  // valid.
  static const Method kMethods[] = {ZERRA_MANAGEMENT_OPERATIONS(ZERRA_MANAGEMENT_METHOD)};
#undef ZERRA_MANAGEMENT_METHOD
  return kMethods;
}

Err CallMethod(const Method& method, ManagementServer& impl, CallContext& ctx,
               const google::protobuf::Message& request, google::protobuf::Message& response) {
  try {
    return method.call(impl, ctx, request, response);
  } catch (const std::exception& e) {
    return Errorf("%s: %s", method.op->name, e.what());
  } catch (...) {
    return Errorf("%s: unknown exception", method.op->name);
  }
}

}  // namespace zerra::management
