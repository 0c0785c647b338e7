// The logger a plug-in receives (InitLogger): its runtime log R, API log A,
// performance log P and entity log E, each the log module's own level interface.
#pragma once

#include <memory>

#include "modules/log/log.h"
#include "modules/log/zerra_logger.h"

namespace zerra::logapi {

using ZERRALogger = log::ZERRALogger;

struct Logger {
  std::shared_ptr<ZERRALogger> R{};
  std::shared_ptr<ZERRALogger> A{};
  std::shared_ptr<ZERRALogger> P{};
  std::shared_ptr<ZERRALogger> E{};

  // The four logs of a module logger; each keeps that logger alive.
  static Logger Of(std::shared_ptr<log::Logger> logger) {
    return Logger{
        .R = std::shared_ptr<ZERRALogger>(logger, &logger->R()),
        .A = std::shared_ptr<ZERRALogger>(logger, &logger->A()),
        .P = std::shared_ptr<ZERRALogger>(logger, &logger->P()),
        .E = std::shared_ptr<ZERRALogger>(logger, &logger->E()),
    };
  }
};

}  // namespace zerra::logapi
