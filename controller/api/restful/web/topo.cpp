/*
 * Serves the import and export of a network's topology file by translating between HTTP and
 * in-process management calls. An import passes through bindImportTopoReq, which yields the text
 * to hand to the service; an export takes its network ID from the query and returns the raw bytes.
 * Failures of decoding and of the service both leave through AnswerError, so callers must look at
 * the body and not at the status.
 */
#include "controller/api/restful/web/topo.h"

#include "base/json.h"
#include "base/printf.h"
#include "common/error_handler.h"
#include "controller/api/restful/request/request.h"
#include "controller/api/restful/response/general.h"
#include "controller/proto/management/rest_decode.h"
#include "modules/errors/errors.h"

namespace zerra::web {

namespace {

namespace pb = ::zerra_management;

void AnswerError(const Err& err, restful::ResponseWriter& w) {
  auto answer = response::AppendErrorToRestful(err);
  w.Write(200, answer.content_type, std::move(answer.body));
}

// The index must be one of the table's own, since it is used without a bounds check.
std::string FullMethod(size_t index) {
  return std::string(management::kOperations[index].full_method);
}

void importTopo(management::ManagementServer& srv, const restful::Request& req, restful::ResponseWriter& w) {
  auto body = bindImportTopoReq(req.body);
  if (!body) {
    // The service is not called for an unreadable body; the reader's text becomes the reason of
    // the error.
    AnswerError(common::NewError("shared.request.malformed", errors::WithReason(body.error().Message())), w);
    return;
  }
  auto ctx = request::InitInProcessGRPCReq(req, FullMethod(management::OperationIndex::ImportTopoFromFile));
  pb::NetworkTopo topo;
  topo.set_raw_data(std::move(body->NetworkTopo));
  if (auto done = srv.ImportTopoFromFile(ctx, topo); !done) {
    AnswerError(done.error(), w);
    return;
  }
  // An empty errCode marks success in the envelope.
  w.Write(200, response::kContentTypeJSONUTF8, R"({"errCode":"","resp":{}})");
}

void exportTopo(management::ManagementServer& srv, const restful::Request& req, restful::ResponseWriter& w) {
  const std::string id = request::Query(req, "networkId");
  auto ctx = request::InitInProcessGRPCReq(req, FullMethod(management::OperationIndex::ExportTopoFile));
  pb::Network_Id in;
  in.set_network_id(id);
  auto topo = srv.ExportTopoFile(ctx, in);
  if (!topo) {
    AnswerError(topo.error(), w);
    return;
  }
  // Only a stored network's ID gets here, so the name needs no quoting.
  w.SetHeader("Content-Disposition", Sprintf("attachment; filename=\"topo-%s.yaml\"", id));
  w.Write(200, "application/x-yaml", std::move(*topo->mutable_raw_data()));
}

}  // namespace

Result<importTopoReq> bindImportTopoReq(std::string_view body) {
  auto first = management::FirstJSONValue(body);
  if (!first) return Fail(first.error());
  if (first->empty()) return Fail(Err::New("request body is empty"));
  // Only the first JSON value is parsed. An array such as [] then fails with "cannot read a JSON
  // array as the request: want an object".
  auto value = json::Parse(*first);
  if (!value) return Fail(value.error());
  importTopoReq out;
  // A JSON null counts as a request with nothing set, unlike an empty body, which is an error. The
  // import then goes on with an empty text.
  if (value->is_null()) return out;
  if (!value->is_object())
    return Fail(
        Err::New(Sprintf("cannot read a JSON %s as the request: want an object", value->type_name())));
  auto topo = value->find("networkTopo");
  if (topo == value->end() || topo->is_null()) return out;
  if (!topo->is_string())
    return Fail(Err::New(Sprintf("networkTopo: want a JSON string, got %s", topo->type_name())));
  out.NetworkTopo = topo->get<std::string>();
  return out;
}

void Load(restful::Router::Group& router, std::shared_ptr<management::ManagementServer> managementSrv) {
  // Both handlers copy the pointer; moving it into the first would leave the second with none.
  router.Handle("POST", "/topo/file",
                [srv = managementSrv](const restful::Request& req, restful::ResponseWriter& w) {
                  importTopo(*srv, req, w);
                });
  router.Handle("GET", "/topo/file",
                [srv = managementSrv](const restful::Request& req, restful::ResponseWriter& w) {
                  exportTopo(*srv, req, w);
                });
}

}  // namespace zerra::web
