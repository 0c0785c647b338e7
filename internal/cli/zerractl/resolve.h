// Which controller a zerractl run talks to.
#pragma once

#include <iosfwd>
#include <string>

#include "base/err.h"

namespace zerra::cmdline {
class Command;
}

namespace zerra::zerractl {

// The management address of the controller on this machine, from its
// configuration ("ZERRACTL_CONFIG_FILE" or the system path): api.grpc_m, else by
// its mode ("127.0.0.1:12766" for "dev", "127.0.0.1:52766" otherwise).
Result<std::string> localControllerEndpoint();

// Fills `endpoint` (the flag's or the variable's value on entry) with the normalised
// endpoint of the run: the named one; else, unless `redoAuth`, the saved endpoint
// while an access token is cached for it in the store at `token_file`; else the
// local controller's. A saved-endpoint file that cannot be read counts as absent,
// with a warning on `warn`.
Err resolveEndpoint(std::string& endpoint, const std::string& token_file, bool redoAuth,
                    std::ostream* warn = nullptr);

// Whether the run named its endpoint: the root's "endpoint" flag was given (even
// empty), or the variable `var` is non-empty.
bool endpointWasSpecified(cmdline::Command& cmd, const char* var);

}  // namespace zerra::zerractl
