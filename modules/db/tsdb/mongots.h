// The time-series backend of type "mongodb": each database of the store is a MongoDB
// database, each collection a MongoDB time-series collection, each point one
// document, each query one find or count, retention the collection's expiry.
//
// With useTimeout every server call has a deadline (5 s for single writes, finds and
// the provider's calls, 10 s for batch writes, counts and expiry changes, 15 s for
// making, listing and dropping collections); the first ping always has 10 s.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/err.h"
#include "modules/db/dbconfig/dbconfig.h"
#include "modules/db/tsdb/backend.h"

namespace zerra::tsdb {

// Connects to the server ("mongodb://" and Url; user and password against "admin",
// directly) and pings it. Errors never hold the password. Points without a time take
// the time of `clock`, which must outlive the provider.
Result<std::shared_ptr<dbProviderHandle>> initMongo(const dbconfig::DBConf& conf, bool useTimeout,
                                                    const Clock& clock = Clock::Real());

}  // namespace zerra::tsdb
