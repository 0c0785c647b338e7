/*
 * Turns a GET into an in-process call of the management service and writes the script, or the
 * refusal, directly as the response body.
 */
#include "controller/api/restful/web/enroll/script.h"

#include "controller/api/restful/request/request.h"
#include "modules/log/log.h"

namespace zerra::enroll {

namespace {

namespace pb = ::zerra_management;

void script(management::ManagementServer& srv, const restful::Request& req, restful::ResponseWriter& w) {
  // The operation needs no caller, so the context carries no metadata.
  const auto& op = management::kOperations[management::OperationIndex::FetchBootstrapScript];
  request::RestCallContext ctx(std::string(op.full_method), {}, request::PeerOf(req));
  pb::Enrollment_ScriptReq in;
  in.set_token(request::Query(req, "token"));
  auto out = srv.FetchBootstrapScript(ctx, in);
  if (!out) {
    const std::string text = out.error().Message();
    log::A().Warnf("[enroll] fetch bootstrap script failed: %s", text);
    w.Write(400, "text/plain; charset=utf-8", "enrollment script unavailable: " + text);
    return;
  }
  // Refers into `out`, which outlives the write. Only the content is moved out below, so the type
  // is still intact when it is read.
  const std::string& type = out->content_type();
  w.Write(200, type.empty() ? "text/x-shellscript" : type, std::move(*out->mutable_content()));
}

}  // namespace

void Load(restful::Router::Group& router, std::shared_ptr<management::ManagementServer> managementSrv) {
  // The handler holds a share of the service, which therefore lives at least as long as the route
  // does.
  router.Handle("GET", "/script",
                [srv = std::move(managementSrv)](const restful::Request& req, restful::ResponseWriter& w) {
                  script(*srv, req, w);
                });
}

}  // namespace zerra::enroll
