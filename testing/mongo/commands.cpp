/*
 * Answers database commands from an in-memory store. Run takes the command name from the first
 * field, applies the login check and the fail points, and calls a handler from its table; a
 * handler returns a document or a CmdError, which Run turns into an error reply. Store access goes
 * through store_->mu, shared for reading and exclusive for changes, and handlers that change the
 * store call Touch after releasing it. Results too long for one batch wait in Cursors, which has
 * its own mutex, and login progress is kept in the Session between commands.
 */
#include "testing/mongo/commands.h"

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "testing/mongo/matcher.h"

namespace zerra::testing::mongo {

namespace {

constexpr int32_t kMaxWireVersion = 17;  // a 6.0 server
// BuildInfo spells the same version out again as an array, so the two have to change together.
constexpr const char* kVersion = "6.0.0";
constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;
// Idle time is checked when another cursor is stored, not by a timer, so a cursor can outlive this
// limit.
constexpr auto kCursorIdle = std::chrono::minutes(10);

// Ends a successful reply. The buffer moves into the returned Doc, so b must not be used or
// destroyed afterwards.
Doc Finish(bson_t* b) {
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return Doc::Take(b);
}

// Commands any client may run before it authenticates.
const std::set<std::string, std::less<>> kOpenCommands = {
    "hello",     "isMaster",  "ismaster",     "ping",        "buildInfo",
    "buildinfo", "saslStart", "saslContinue", "endSessions", "logout"};

}  // namespace

// ---- helpers ----

Doc ErrorReply(const CmdError& e) {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&b, "ok", 0.0);
  BSON_APPEND_UTF8(&b, "errmsg", e.message.c_str());
  BSON_APPEND_INT32(&b, "code", e.code);
  BSON_APPEND_UTF8(&b, "codeName", CodeName(e.code).c_str());
  return Doc::Take(&b);
}

void AppendDocArray(bson_t* out, const char* key, const std::vector<Doc>& docs) {
  // A child of out that writes into its buffer: nothing else may be appended to out until the
  // array is ended below.
  bson_t arr;
  bson_append_array_begin(out, key, -1, &arr);
  for (size_t i = 0; i < docs.size(); ++i) {
    char buf[16];
    const char* k;
    // BSON arrays are documents with the keys "0", "1" and so on. libbson may point k at a static
    // string instead of filling buf, so k is the one to use.
    size_t klen = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof buf);
    bson_t d;
    docs[i].View(&d);
    bson_append_document(&arr, k, static_cast<int>(klen), &d);
  }
  bson_append_array_end(out, &arr);
}

Doc WithIdFirst(const Doc& in) {
  bson_iter_t it;
  bson_value_t id;
  bool has_id = FindField(in, "_id", &id);
  // With the id already in front the document is returned as it is, sharing its bytes.
  if (has_id && in.Iter(&it) && bson_iter_next(&it) && std::string_view(bson_iter_key(&it)) == "_id")
    return in;
  bson_t b = BSON_INITIALIZER, src;
  if (has_id) {
    BSON_APPEND_VALUE(&b, "_id", &id);
  } else {
    // A document without an id gets a newly generated ObjectId.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(&b, "_id", &oid);
  }
  in.View(&src);
  // The noinit variant appends to b, which already holds the id; the field is excluded so it does
  // not appear twice. {a: 1, _id: 7} becomes {_id: 7, a: 1}.
  bson_copy_to_excluding_noinit(&src, &b, "_id", nullptr);
  return Doc::Take(&b);
}

std::optional<CmdError> CheckCollectionName(const std::string& name) {
  // The test for emptiness comes first, so reading name[0] is valid. Dots are refused only at the
  // start; "a.b" passes.
  if (name.empty() || name.find('\0') != std::string::npos || name.find('$') != std::string::npos ||
      name[0] == '.')
    return CmdError{kInvalidNamespace, "Invalid collection name: '" + name + "'"};
  return std::nullopt;
}

// The value borrows the command's bytes. A field that is present but null still returns a value;
// only an absent one gives nullopt.
std::optional<bson_value_t> Commands::Ctx::Field(std::string_view key) const {
  bson_value_t v;
  if (!FindField(cmd, key, &v)) return std::nullopt;
  return v;
}

// ---- cursors ----

std::vector<Doc> Cursors::Take(Cursor* c, int64_t batch_size) {
  // Continues from c->pos and advances it, so repeated calls walk through the result. A negative
  // batch size means no limit on the count, and 0 gives an empty batch.
  std::vector<Doc> out;
  size_t bytes = 0;
  while (c->pos < c->docs.size()) {
    if (batch_size >= 0 && static_cast<int64_t>(out.size()) >= batch_size) break;
    const Doc& d = c->docs[c->pos];
    // The first document goes out whatever its size, otherwise a very large one would block the
    // cursor for good. With two documents of 10 MiB the second waits for the next batch, as 20
    // exceeds 16.
    if (!out.empty() && bytes + d.size() > kMaxBatchBytes) break;
    bytes += d.size();
    out.push_back(d);
    ++c->pos;
  }
  return out;
}

// Takes no lock itself; Open calls it with mu_ held. The steady clock keeps changes of the system
// time from expiring cursors.
void Cursors::DropIdle() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(open_, [&](const auto& kv) { return now - kv.second.used > kCursorIdle; });
}

Cursors::Batch Cursors::Open(const std::string& ns, std::vector<Doc> docs, int64_t batch_size,
                             bool single_batch) {
  Cursor c{ns, std::move(docs), 0, std::chrono::steady_clock::now()};
  Batch b;
  // The first batch needs no lock because the cursor is still a local variable.
  b.docs = Take(&c, batch_size);
  // A finished result, or one asked for as a single batch, is not stored. In the second case the
  // remaining documents are discarded.
  if (single_batch || c.pos >= c.docs.size()) return b;
  std::lock_guard lock(mu_);
  DropIdle();
  // Shared by all callers and protected by mu_, which is held here.
  static std::mt19937_64 rng{std::random_device{}()};
  // The shift leaves 62 bits and adding 1 rules out 0, which tells a client that no cursor is
  // open. The id is therefore positive, and the loop repeats while it is already taken.
  do b.id = static_cast<int64_t>(rng() >> 2) + 1;
  while (open_.contains(b.id));
  open_.emplace(b.id, std::move(c));
  return b;
}

std::expected<Cursors::Batch, CmdError> Cursors::More(int64_t id, const std::string& ns, int64_t batch_size) {
  // Held for the whole call, so two requests for one cursor cannot hand out the same documents.
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end())
    return std::unexpected(CmdError{kCursorNotFound, "cursor id " + std::to_string(id) + " not found"});
  // A cursor can be read only under the namespace it was opened with.
  if (it->second.ns != ns)
    return std::unexpected(CmdError{kUnauthorized, "Requested getMore on namespace '" + ns +
                                                       "', but cursor belongs to a "
                                                       "different namespace " +
                                                       it->second.ns});
  Batch b;
  b.docs = Take(&it->second, batch_size);
  it->second.used = std::chrono::steady_clock::now();
  // A drained cursor is erased in the same call that returns its last documents. Five documents in
  // batches of two end with a batch of one, and no further request is needed.
  if (it->second.pos >= it->second.docs.size())
    open_.erase(it);
  else
    b.id = id;
  return b;
}

bool Cursors::Kill(int64_t id) {
  std::lock_guard lock(mu_);
  return open_.erase(id) > 0;
}

Commands::Reply Commands::CursorReply(const std::string& ns, std::vector<Doc> docs,
                                      std::optional<bson_value_t> batch_size, bool single_batch) {
  // 101 is MongoDB's own default size for a first batch. It stays in place when the command names
  // none.
  int64_t n = 101;
  if (batch_size) {
    // 0 is allowed: the reply then has an empty first batch, and the documents are fetched with
    // getMore.
    if (!AsInt64(*batch_size, &n) || n < 0)
      return std::unexpected(CmdError{kBadValue, "batchSize must be a non-negative number"});
  }
  Cursors::Batch b = cursors_.Open(ns, std::move(docs), n, single_batch);
  bson_t r = BSON_INITIALIZER, cur;
  BSON_APPEND_DOCUMENT_BEGIN(&r, "cursor", &cur);
  AppendDocArray(&cur, "firstBatch", b.docs);
  BSON_APPEND_INT64(&cur, "id", b.id);
  BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
  bson_append_document_end(&r, &cur);
  return Finish(&r);
}

// ---- dispatch ----

Doc Commands::Run(Session& s, const std::string& db, const Doc& cmd) {
  using Handler = Reply (Commands::*)(Ctx&);
  // Built once, on the first call. Alternative spellings point to the same handler, which can tell
  // them apart by c.name.
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"hello", &Commands::Hello},
      {"isMaster", &Commands::Hello},
      {"ismaster", &Commands::Hello},
      {"buildInfo", &Commands::BuildInfo},
      {"buildinfo", &Commands::BuildInfo},
      {"saslStart", &Commands::SaslStart},
      {"saslContinue", &Commands::SaslContinue},
      {"listDatabases", &Commands::ListDatabases},
      {"dropDatabase", &Commands::DropDatabase},
      {"listCollections", &Commands::ListCollections},
      {"create", &Commands::Create},
      {"collMod", &Commands::CollMod},
      {"drop", &Commands::Drop},
      {"createIndexes", &Commands::CreateIndexes},
      {"listIndexes", &Commands::ListIndexes},
      {"dropIndexes", &Commands::DropIndexes},
      {"deleteIndexes", &Commands::DropIndexes},
      {"insert", &Commands::Insert},
      {"find", &Commands::Find},
      {"getMore", &Commands::GetMore},
      {"killCursors", &Commands::KillCursors},
      {"update", &Commands::UpdateCmd},
      {"delete", &Commands::Delete},
      {"findAndModify", &Commands::FindAndModify},
      {"findandmodify", &Commands::FindAndModify},
      {"count", &Commands::Count},
      {"distinct", &Commands::Distinct},
      {"aggregate", &Commands::Aggregate},
  };
  bson_iter_t it;
  // The order of fields matters here, as the first key names the command and its value is the
  // command's main argument.
  if (!cmd.Iter(&it) || !bson_iter_next(&it)) return ErrorReply({kFailedToParse, "empty command"});
  Ctx c{s, db, cmd, bson_iter_key(&it), *bson_iter_value(&it)};
  // Stands before the fail points and the table lookup, so a client that has not logged in gets
  // the same answer for known and unknown names. Without scram_ no login is required.
  if (scram_ && !s.authenticated && !kOpenCommands.contains(c.name))
    return ErrorReply({kUnauthorized, "command " + c.name + " requires authentication"});
  // These commands are acknowledged without any work. They are answered ahead of the fail points,
  // so an injected failure does not reach them.
  if (c.name == "ping" || c.name == "endSessions" || c.name == "logout" || c.name == "refreshSessions" ||
      c.name == "killSessions" || c.name == "killAllSessions") {
    bson_t b = BSON_INITIALIZER;
    return Finish(&b);
  }
  // Handled before Fire, so a fail point cannot block the command that configures it.
  if (c.name == "configureFailPoint") {
    auto r = failPoints_.Configure(db, cmd);
    return r ? *r : ErrorReply(r.error());
  }
  // An injected error replaces the command: its handler does not run and the store stays
  // unchanged.
  if (auto fail = failPoints_.Fire(c.name)) return ErrorReply(*fail);
  auto h = handlers.find(c.name);
  if (h == handlers.end()) return ErrorReply({kCommandNotFound, "no such command: '" + c.name + "'"});
  Reply r = (this->*h->second)(c);
  return r ? *r : ErrorReply(r.error());
}

// ---- handshake and authentication ----

Commands::Reply Commands::Hello(Ctx& c) {
  bson_t b = BSON_INITIALIZER;
  auto hello_ok = c.Field("helloOk");
  if (hello_ok && Truthy(*hello_ok)) BSON_APPEND_BOOL(&b, "helloOk", true);
  // The reply follows the spelling of the request: "hello" gets isWritablePrimary, the two older
  // names get ismaster.
  BSON_APPEND_BOOL(&b, c.name == "hello" ? "isWritablePrimary" : "ismaster", true);
  BSON_APPEND_INT32(&b, "maxBsonObjectSize", kMaxBsonSize);
  BSON_APPEND_INT32(&b, "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(&b, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(&b, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  BSON_APPEND_INT32(&b, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT64(&b, "connectionId", c.session.connection_id);
  BSON_APPEND_INT32(&b, "minWireVersion", 0);
  BSON_APPEND_INT32(&b, "maxWireVersion", kMaxWireVersion);
  BSON_APPEND_BOOL(&b, "readOnly", false);
  auto mechs = c.Field("saslSupportedMechs");
  // Mechanisms are listed only when the client asks about the configured user in the form
  // "admin.<user>"; for other names the field is left out without an error.
  if (scram_ && mechs && StringOr(&*mechs, "") == "admin." + scram_->user()) {
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(&b, "saslSupportedMechs", &arr);
    BSON_APPEND_UTF8(&arr, "0", "SCRAM-SHA-1");
    BSON_APPEND_UTF8(&arr, "1", "SCRAM-SHA-256");
    bson_append_array_end(&b, &arr);
  }
  // Speculative authentication: the first SCRAM step rides on the handshake.
  auto spec = c.Field("speculativeAuthenticate");
  bson_value_t mech, payload, db;
  if (scram_ && spec && FindField(*spec, "mechanism", &mech) && FindField(*spec, "payload", &payload) &&
      FindField(*spec, "db", &db) && StringOr(&db, "") == "admin") {
    // A failed start is not reported. The handshake succeeds without the field, and the client can
    // still log in with saslStart.
    if (auto first = StartSasl(c.session, StringOr(&mech, ""), &payload)) {
      bson_value_t opts, skip;
      // Remembered in the session because SaslContinue needs it in a later command. The && order
      // ensures that opts and skip are read only after they were found.
      c.session.skip_empty_exchange =
          FindField(*spec, "options", &opts) && FindField(opts, "skipEmptyExchange", &skip) && Truthy(skip);
      bson_t sa;
      BSON_APPEND_DOCUMENT_BEGIN(&b, "speculativeAuthenticate", &sa);
      BSON_APPEND_INT32(&sa, "conversationId", 1);
      BSON_APPEND_BOOL(&sa, "done", false);
      bson_append_binary(&sa, "payload", -1, BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const uint8_t*>(first->data()),
                         static_cast<uint32_t>(first->size()));
      bson_append_document_end(&b, &sa);
    }
  }
  return Finish(&b);
}

Commands::Reply Commands::BuildInfo(Ctx& c) {
  bson_t b = BSON_INITIALIZER, arr;
  BSON_APPEND_UTF8(&b, "version", kVersion);
  BSON_APPEND_UTF8(&b, "gitVersion", "zerra-mongo-standin");
  // Must stay in step with kVersion.
  BSON_APPEND_ARRAY_BEGIN(&b, "versionArray", &arr);
  BSON_APPEND_INT32(&arr, "0", 6);
  BSON_APPEND_INT32(&arr, "1", 0);
  BSON_APPEND_INT32(&arr, "2", 0);
  BSON_APPEND_INT32(&arr, "3", 0);
  bson_append_array_end(&b, &arr);
  BSON_APPEND_INT32(&b, "bits", 64);
  BSON_APPEND_BOOL(&b, "debug", false);
  BSON_APPEND_INT32(&b, "maxBsonObjectSize", kMaxBsonSize);
  BSON_APPEND_ARRAY_BEGIN(&b, "storageEngines", &arr);
  BSON_APPEND_UTF8(&arr, "0", "memory");
  bson_append_array_end(&b, &arr);
  return Finish(&b);
}

namespace {
// Accepts the payload as binary or as a string; a missing one or another type reads as empty.
std::string PayloadText(const bson_value_t* p) {
  if (!p) return "";
  if (p->value_type == BSON_TYPE_BINARY)
    return std::string(reinterpret_cast<const char*>(p->value.v_binary.data), p->value.v_binary.data_len);
  return StringOr(p, "");
}

void AppendPayload(bson_t* b, const std::string& s) {
  bson_append_binary(b, "payload", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(s.data()),
                     static_cast<uint32_t>(s.size()));
}
}  // namespace

std::expected<std::string, CmdError> Commands::StartSasl(Session& s, const std::string& mechanism,
                                                         const bson_value_t* payload) {
  // Dropping a running conversation first means that a failed start leaves none behind that could
  // be continued.
  s.sasl.reset();
  if (!scram_) return std::unexpected(CmdError{kAuthenticationFailed, "Authentication failed."});
  Scram::Conversation conv;
  auto first = scram_->Start(mechanism, PayloadText(payload), &conv);
  // Stored on success only; SaslContinue refuses to run while the session holds no conversation.
  if (first) s.sasl = conv;
  return first;
}

Commands::Reply Commands::SaslStart(Ctx& c) {
  auto mech = c.Field("mechanism");
  auto payload = c.Field("payload");
  // Users are looked up in admin alone, so other databases fail with the general login error.
  if (c.db != "admin") return std::unexpected(CmdError{kAuthenticationFailed, "Authentication failed."});
  auto first = StartSasl(c.session, StringOr(mech ? &*mech : nullptr, ""), payload ? &*payload : nullptr);
  if (!first) return std::unexpected(first.error());
  bson_value_t skip;
  auto opts = c.Field("options");
  c.session.skip_empty_exchange = opts && FindField(*opts, "skipEmptyExchange", &skip) && Truthy(skip);
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "conversationId", 1);
  // A successful first step does not log the client in; SaslContinue has to finish the exchange.
  BSON_APPEND_BOOL(&b, "done", false);
  AppendPayload(&b, *first);
  return Finish(&b);
}

Commands::Reply Commands::SaslContinue(Ctx& c) {
  Session& s = c.session;
  if (!scram_ || !s.sasl) return std::unexpected(CmdError{kAuthenticationFailed, "Authentication failed."});
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "conversationId", 1);
  // The proof was accepted by an earlier call, so the payload is not read here. Only now does a
  // client that did not ask to skip this exchange count as logged in.
  if (s.sasl->proven) {  // the empty last exchange
    s.authenticated = true;
    s.sasl.reset();
    BSON_APPEND_BOOL(&b, "done", true);
    AppendPayload(&b, "");
    return Finish(&b);
  }
  auto payload = c.Field("payload");
  auto final_msg = scram_->Finish(&*s.sasl, PayloadText(payload ? &*payload : nullptr));
  if (!final_msg) {
    // A wrong proof ends the conversation, and the client must begin again with a new start.
    s.sasl.reset();
    // Needed on this path because Finish, which otherwise takes over the buffer, is not reached.
    bson_destroy(&b);
    return std::unexpected(final_msg.error());
  }
  // If the client asked to skip the empty exchange, the login is complete now. Otherwise the
  // conversation stays in the session for one more call.
  bool done = s.skip_empty_exchange;
  if (done) {
    s.authenticated = true;
    s.sasl.reset();
  }
  BSON_APPEND_BOOL(&b, "done", done);
  AppendPayload(&b, *final_msg);
  return Finish(&b);
}

// ---- databases and collections ----

Commands::Reply Commands::ListDatabases(Ctx& c) {
  auto filter = c.Field("filter");
  auto name_only = c.Field("nameOnly");
  Matcher m;
  if (filter) {
    // Compiled before the lock is taken, so a bad filter fails without holding up writers.
    auto mm = Matcher::Compile(*filter);
    if (!mm) return std::unexpected(mm.error());
    m = std::move(*mm);
  }
  std::vector<Doc> entries;
  int64_t total = 0;
  {
    std::shared_lock lock(store_->mu);
    for (const auto& [name, colls] : store_->databases()) {
      // Sizes are not stored anywhere here; each call adds up the BSON bytes of the documents.
      int64_t size = 0;
      for (const auto& [cn, coll] : colls)
        for (const auto& [seq, d] : coll->docs()) size += static_cast<int64_t>(d.size());
      bson_t e = BSON_INITIALIZER;
      BSON_APPEND_UTF8(&e, "name", name.c_str());
      if (!(name_only && Truthy(*name_only))) {
        BSON_APPEND_INT64(&e, "sizeOnDisk", size);
        BSON_APPEND_BOOL(&e, "empty", size == 0);
      }
      Doc d = Doc::Take(&e);
      if (!m.Matches(d)) continue;
      // The total covers just the databases that passed the filter.
      total += size;
      entries.push_back(d);
    }
  }
  bson_t b = BSON_INITIALIZER;
  AppendDocArray(&b, "databases", entries);
  if (!(name_only && Truthy(*name_only))) {
    BSON_APPEND_INT64(&b, "totalSize", total);
    // Integer division rounds down, so anything under 1 MiB is shown as 0.
    BSON_APPEND_INT64(&b, "totalSizeMb", total / (1024 * 1024));
  }
  return Finish(&b);
}

Commands::Reply Commands::DropDatabase(Ctx& c) {
  {
    // There is no check that the database existed; the reply is the same either way.
    std::unique_lock lock(store_->mu);
    store_->DropDatabase(c.db);
  }
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&b, "dropped", c.db.c_str());
  return Finish(&b);
}

Commands::Reply Commands::ListCollections(Ctx& c) {
  auto filter = c.Field("filter");
  auto name_only = c.Field("nameOnly");
  Matcher m;
  // A filter that is not a document is ignored rather than refused.
  if (filter && filter->value_type == BSON_TYPE_DOCUMENT) {
    auto mm = Matcher::Compile(*filter);
    if (!mm) return std::unexpected(mm.error());
    m = std::move(*mm);
  }
  std::vector<Doc> entries;
  {
    std::shared_lock lock(store_->mu);
    // An unknown database gives an empty list, not an error.
    if (const Store::Db* db = store_->FindDb(c.db)) {
      for (const auto& [name, coll] : *db) {
        bson_t e = BSON_INITIALIZER, sub;
        BSON_APPEND_UTF8(&e, "name", name.c_str());
        BSON_APPEND_UTF8(&e, "type", coll->timeseries() ? "timeseries" : "collection");
        bson_t opts;
        // Must stay alive while opts is in use, since View only borrows its bytes.
        Doc od = coll->OptionsDoc();
        od.View(&opts);
        BSON_APPEND_DOCUMENT(&e, "options", &opts);
        BSON_APPEND_DOCUMENT_BEGIN(&e, "info", &sub);
        BSON_APPEND_BOOL(&sub, "readOnly", false);
        bson_append_document_end(&e, &sub);
        if (!coll->timeseries()) {
          bson_t idx;
          // Relies on the _id index being the first in the list; DropIndexes keeps it there.
          Doc id = coll->indexes()[0].spec().ToDoc();
          id.View(&idx);
          BSON_APPEND_DOCUMENT(&e, "idIndex", &idx);
        }
        Doc d = Doc::Take(&e);
        if (!m.Matches(d)) continue;
        // Trimming comes after the filter, so a filter on options or info works even when only
        // names are returned.
        if (name_only && Truthy(*name_only)) {
          bson_t n = BSON_INITIALIZER;
          BSON_APPEND_UTF8(&n, "name", name.c_str());
          BSON_APPEND_UTF8(&n, "type", coll->timeseries() ? "timeseries" : "collection");
          d = Doc::Take(&n);
        }
        entries.push_back(d);
      }
    }
  }
  auto cursor = c.Field("cursor");
  bson_value_t bs;
  bool has_bs = cursor && FindField(*cursor, "batchSize", &bs);
  // By now the store lock is released. A later getMore has to use this same namespace, because
  // More compares it.
  return CursorReply(c.db + ".$cmd.listCollections", std::move(entries),
                     has_bs ? std::optional(bs) : std::nullopt, false);
}

Commands::Reply Commands::Create(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  // Options are applied to a separate collection first, so a refused option leaves the store
  // untouched and needs no lock.
  auto coll = std::make_unique<Collection>(c.db, name);
  bson_value_t cmdv = c.cmd.Value();
  if (auto e = coll->SetOptions(cmdv)) return std::unexpected(*e);
  {
    std::unique_lock lock(store_->mu);
    // Checked under the same exclusive lock that covers the insertion, so of two simultaneous
    // creates for one name just one succeeds.
    if (store_->Find(c.db, name))
      return std::unexpected(CmdError{kNamespaceExists, "Collection already exists. NS: " + c.Ns()});
    *store_->GetOrCreate(c.db, name) = std::move(*coll);
  }
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  return Finish(&b);
}

Commands::Reply Commands::CollMod(Ctx& c) {
  auto eas = c.Field("expireAfterSeconds");
  auto index = c.Field("index");
  // Held until the changes are done, since coll and the index found below point into the store.
  // Early returns release it through the destructor.
  std::unique_lock lock(store_->mu);
  Collection* coll = store_->Find(c.db, c.Coll());
  if (!coll) return std::unexpected(CmdError{kNamespaceNotFound, "ns does not exist: " + c.Ns()});
  bson_t b = BSON_INITIALIZER;
  // An expiry that is not set is reported as the text "off", the same word a client sends to clear
  // it.
  auto append_eas = [&](const char* key, std::optional<int64_t> v) {
    if (v)
      BSON_APPEND_INT64(&b, key, *v);
    else
      BSON_APPEND_UTF8(&b, key, "off");
  };
  if (eas) {
    std::optional<int64_t> next;
    int64_t secs;
    if (!coll->timeseries()) {
      bson_destroy(&b);
      return std::unexpected(CmdError{
          kInvalidOptions, "option 'expireAfterSeconds' is only supported on time-series collections"});
    }
    if (StringOr(&*eas, "") == "off") {
      next = std::nullopt;
    } else if (AsInt64(*eas, &secs) && secs >= 0) {
      next = secs;
    } else {
      bson_destroy(&b);
      return std::unexpected(CmdError{kInvalidOptions, "Invalid value for 'expireAfterSeconds'"});
    }
    // The old value has to be written to the reply before set_expire_after replaces it.
    append_eas("expireAfterSeconds_old", coll->expire_after());
    append_eas("expireAfterSeconds_new", next);
    coll->set_expire_after(next);
  }
  if (index) {
    bson_value_t name, key, secs;
    bool by_name = FindField(*index, "name", &name), by_key = FindField(*index, "keyPattern", &key);
    Index* target = nullptr;
    for (auto& ix : coll->indexes()) {
      // An index can be chosen by name or by key pattern. If both are given and fit different
      // indexes, the later one in the list wins.
      if (by_name && ix.spec().name == StringOr(&name, "")) target = &ix;
      if (by_key && key.value_type == BSON_TYPE_DOCUMENT && Compare(ix.spec().key.Value(), key) == 0)
        target = &ix;
    }
    int64_t n;
    // The _id index cannot be modified and is reported as not found.
    if (!target || target->spec().name == "_id_") {
      bson_destroy(&b);
      return std::unexpected(
          CmdError{kIndexNotFound, "cannot find index " + ValueText(*index) + " for ns " + c.Ns()});
    }
    if (FindField(*index, "expireAfterSeconds", &secs)) {
      if (!AsInt64(secs, &n) || n < 0) {
        bson_destroy(&b);
        return std::unexpected(CmdError{kBadValue, "expireAfterSeconds must be a non-negative number"});
      }
      append_eas("expireAfterSeconds_old", target->spec().expire_after);
      BSON_APPEND_INT64(&b, "expireAfterSeconds_new", n);
      target->spec().expire_after = n;
    }
  }
  // Released by hand because Touch comes next, while the lock object lives until the end of the
  // function.
  lock.unlock();
  store_->Touch();
  return Finish(&b);
}

Commands::Reply Commands::Drop(Ctx& c) {
  bool dropped;
  {
    std::unique_lock lock(store_->mu);
    dropped = store_->Drop(c.db, c.Coll());
  }
  // Returns before Touch, as nothing has changed.
  if (!dropped) return std::unexpected(CmdError{kNamespaceNotFound, "ns not found"});
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&b, "ns", c.Ns().c_str());
  return Finish(&b);
}

// ---- indexes ----

Commands::Reply Commands::CreateIndexes(Ctx& c) {
  std::string name = c.Coll();
  if (auto e = CheckCollectionName(name)) return std::unexpected(*e);
  auto list = c.Field("indexes");
  bson_iter_t it;
  if (!list || list->value_type != BSON_TYPE_ARRAY || !IterValue(*list, &it))
    return std::unexpected(
        CmdError{kTypeMismatch, "the 'indexes' field must be an array of index specifications"});
  std::vector<IndexSpec> specs;
  while (bson_iter_next(&it)) {
    // The whole list is parsed before the lock is taken, so one malformed entry stops the command
    // before any index is added.
    auto spec = IndexSpec::Parse(*bson_iter_value(&it));
    if (!spec) return std::unexpected(spec.error());
    specs.push_back(*spec);
  }
  if (specs.empty()) return std::unexpected(CmdError{kBadValue, "Must specify at least one index to create"});
  // Stays locked from the copy to the assignment; a write made in between would otherwise be lost
  // when the copy replaces the original.
  std::unique_lock lock(store_->mu);
  Collection* existing = store_->Find(c.db, name);
  // Built on a copy so that a refused index leaves the collection as it was.
  Collection work = existing ? *existing : Collection(c.db, name);
  size_t before = work.indexes().size();
  for (const auto& s : specs) {
    auto added = work.AddIndex(s);
    // Leaves before the copy is stored, so the indexes added earlier in this request are dropped
    // with it.
    if (!added) return std::unexpected(added.error());
  }
  bool created = !existing;
  Collection* slot = store_->GetOrCreate(c.db, name);
  *slot = std::move(work);
  size_t after = slot->indexes().size();
  lock.unlock();
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&b, "createdCollectionAutomatically", created);
  BSON_APPEND_INT32(&b, "numIndexesBefore", static_cast<int32_t>(before));
  BSON_APPEND_INT32(&b, "numIndexesAfter", static_cast<int32_t>(after));
  // Equal counts mean that each requested index was already there.
  if (before == after) BSON_APPEND_UTF8(&b, "note", "all indexes already exist");
  return Finish(&b);
}

Commands::Reply Commands::ListIndexes(Ctx& c) {
  std::vector<Doc> specs;
  {
    std::shared_lock lock(store_->mu);
    const Collection* coll = store_->Find(c.db, c.Coll());
    if (!coll) return std::unexpected(CmdError{kNamespaceNotFound, "ns does not exist: " + c.Ns()});
    // Specifications are turned into documents that own their bytes, so the cursor can serve them
    // after the lock is gone.
    for (const auto& ix : coll->indexes()) specs.push_back(ix.spec().ToDoc());
  }
  auto cursor = c.Field("cursor");
  bson_value_t bs;
  bool has_bs = cursor && FindField(*cursor, "batchSize", &bs);
  return CursorReply(c.Ns(), std::move(specs), has_bs ? std::optional(bs) : std::nullopt, false);
}

Commands::Reply Commands::DropIndexes(Ctx& c) {
  auto index = c.Field("index");
  if (!index) return std::unexpected(CmdError{kFailedToParse, "BSON field 'dropIndexes.index' is missing"});
  std::unique_lock lock(store_->mu);
  Collection* coll = store_->Find(c.db, c.Coll());
  if (!coll) return std::unexpected(CmdError{kNamespaceNotFound, "ns not found " + c.Ns()});
  auto& ixs = coll->indexes();
  // The reply reports the count from before the removal, so it is read first.
  int32_t was = static_cast<int32_t>(ixs.size());
  std::vector<std::string> names;
  bson_iter_t it;
  if (index->value_type == BSON_TYPE_UTF8) {
    names.push_back(StringOr(&*index, ""));
  } else if (index->value_type == BSON_TYPE_ARRAY && IterValue(*index, &it)) {
    while (bson_iter_next(&it)) names.push_back(StringOr(bson_iter_value(&it), ""));
  } else if (index->value_type == BSON_TYPE_DOCUMENT) {
    // Key patterns match by field order as well as by value: {b: 1, a: 1} does not find an index
    // on {a: 1, b: 1}, whereas 1 and 1.0 are equal.
    for (const auto& ix : ixs)
      if (Compare(ix.spec().key.Value(), *index) == 0) names.push_back(ix.spec().name);
    if (names.empty())
      return std::unexpected(CmdError{kIndexNotFound, "can't find index with key: " + ValueText(*index)});
  }
  // The star is special only on its own; in a longer list it is looked up as an ordinary name. The
  // first entry, the _id index, is kept.
  if (names.size() == 1 && names[0] == "*") {
    ixs.erase(ixs.begin() + 1, ixs.end());
  } else {
    // Names are all checked before anything is erased, so one unknown name or "_id_" leaves the
    // indexes as they were.
    for (const auto& n : names) {
      if (n == "_id_") return std::unexpected(CmdError{kInvalidOptions, "cannot drop _id index"});
      bool found = false;
      for (const auto& ix : ixs) found = found || ix.spec().name == n;
      if (!found) return std::unexpected(CmdError{kIndexNotFound, "index not found with name [" + n + "]"});
    }
    std::erase_if(ixs, [&](const Index& ix) {
      return std::find(names.begin(), names.end(), ix.spec().name) != names.end();
    });
  }
  lock.unlock();
  store_->Touch();
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_INT32(&b, "nIndexesWas", was);
  return Finish(&b);
}

}  // namespace zerra::testing::mongo
