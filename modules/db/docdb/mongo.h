// The "mongodb" backend: a provider is one pool of client connections to one
// server (libmongoc; a single client is not safe across threads), a database
// handle names a database of it, a collection handle a collection. Records are
// stored in their JSON form (plug-in collections; "_id" is left out when they
// are read) or in their raw BSON form (the controller's own collections).
// Stored files live in the database's default GridFS bucket. Query, update and
// array texts are translated by mongo_query.h.
//
// With useTimeout, every operation has a deadline (10 s for the first ping, 15 s
// for opening collections with their indexes, dropping collections and storing
// files, 5 s otherwise): the server is told how long it may take (maxTimeMS),
// the pool's socket and server-selection timeouts bound the network waits, and
// results are read only while the deadline holds.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/err.h"
#include "modules/db/docdb/backend.h"
#include "modules/db/docdb/docdb.h"

namespace zerra::docdb {

// Connects to the server of a "mongodb" configuration (Url: host and port, with
// optional connection options; user and password authenticate against "admin")
// and pings it. Errors never hold the password.
Result<std::shared_ptr<dbProviderHandle>> initMongo(const DBConf& conf, bool useTimeout);
// The same with deadlines measured on `clock`, which must outlive the provider.
Result<std::shared_ptr<dbProviderHandle>> initMongo(const DBConf& conf, bool useTimeout, const Clock& clock);

}  // namespace zerra::docdb
