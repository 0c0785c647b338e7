#include "common/error_handler.h"

#include <mutex>

#include "modules/log/log.h"

namespace zerra::common {
namespace {

std::once_flag g_once;
errors::Instance* g_handler = nullptr;

}  // namespace

void InitErrorHandler() {
  std::call_once(g_once, [] {
    log::ZERRALogger& r = log::R();
    // Lives as long as the process: records may be made while it exits.
    auto* inst = new errors::Instance("zerra");
    inst->SetDefaultLogger(errors::LogFunc::At(r, log::logLevelDebug),
                           errors::LogFunc::At(r, log::logLevelTrace));
    inst->SetLogger("shared.system.internal", errors::LogFunc::At(r, log::logLevelError),
                    errors::LogFunc::At(r, log::logLevelDebug));
    g_handler = inst;
  });
}

errors::Instance& ErrHandler() {
  InitErrorHandler();
  return *g_handler;
}

}  // namespace zerra::common
