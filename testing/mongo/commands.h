// The commands the stand-in answers, run against the store for one
// connection's session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/mongo/bson_util.h"
#include "testing/mongo/failpoint.h"
#include "testing/mongo/scram.h"
#include "testing/mongo/store.h"

namespace zerra::testing::mongo {

// Per-connection state.
struct Session {
  int64_t connection_id = 0;
  bool authenticated = false;
  std::optional<Scram::Conversation> sasl;
  bool skip_empty_exchange = false;
};

// Open cursors of find, aggregate and the listings, read on with getMore.
class Cursors {
 public:
  struct Batch {
    std::vector<Doc> docs;
    int64_t id = 0;  // 0 when the cursor is exhausted
  };
  // The first batch; the rest stays open under a new id unless `single_batch`.
  // A batch size below 0 takes everything (up to the reply size limit).
  Batch Open(const std::string& ns, std::vector<Doc> docs, int64_t batch_size, bool single_batch);
  std::expected<Batch, CmdError> More(int64_t id, const std::string& ns, int64_t batch_size);
  bool Kill(int64_t id);

 private:
  struct Cursor {
    std::string ns;
    std::vector<Doc> docs;
    size_t pos = 0;
    std::chrono::steady_clock::time_point used;
  };
  static std::vector<Doc> Take(Cursor* c, int64_t batch_size);
  void DropIdle();

  std::mutex mu_;
  std::map<int64_t, Cursor> open_;
};

class Commands {
 public:
  Commands(Store* store, const Scram* scram) : store_(store), scram_(scram) {}
  // The reply document for one command; errors come back as {ok: 0, code, errmsg}.
  Doc Run(Session& s, const std::string& db, const Doc& cmd);

  struct Ctx {
    Session& session;
    const std::string& db;
    const Doc& cmd;
    std::string name;    // the command's name
    bson_value_t arg{};  // its value: the collection name for most
    // A field of the command (borrowed from it).
    std::optional<bson_value_t> Field(std::string_view key) const;
    std::string Coll() const { return StringOr(&arg, ""); }
    std::string Ns() const { return db + "." + Coll(); }
  };
  using Reply = std::expected<Doc, CmdError>;

 private:
  Reply Hello(Ctx& c);
  Reply BuildInfo(Ctx& c);
  Reply SaslStart(Ctx& c);
  Reply SaslContinue(Ctx& c);
  Reply ListDatabases(Ctx& c);
  Reply DropDatabase(Ctx& c);
  Reply ListCollections(Ctx& c);
  Reply Create(Ctx& c);
  Reply CollMod(Ctx& c);
  Reply Drop(Ctx& c);
  Reply CreateIndexes(Ctx& c);
  Reply ListIndexes(Ctx& c);
  Reply DropIndexes(Ctx& c);
  Reply Insert(Ctx& c);
  Reply Find(Ctx& c);
  Reply GetMore(Ctx& c);
  Reply KillCursors(Ctx& c);
  Reply UpdateCmd(Ctx& c);
  Reply FindAndModify(Ctx& c);
  Reply Delete(Ctx& c);
  Reply Count(Ctx& c);
  Reply Distinct(Ctx& c);
  Reply Aggregate(Ctx& c);

  // {cursor: {firstBatch, id, ns}} for the documents, reading batchSize from `cursor_opts`.
  Reply CursorReply(const std::string& ns, std::vector<Doc> docs, std::optional<bson_value_t> batch_size,
                    bool single_batch);
  // SCRAM's first step, shared by saslStart and the handshake's speculative form.
  std::expected<std::string, CmdError> StartSasl(Session& s, const std::string& mechanism,
                                                 const bson_value_t* payload);

  Store* store_;
  const Scram* scram_;
  Cursors cursors_;
  FailPoints failPoints_;
};

// Helpers shared by the command files.
std::optional<CmdError> CheckCollectionName(const std::string& name);
Doc ErrorReply(const CmdError& e);
void AppendDocArray(bson_t* out, const char* key, const std::vector<Doc>& docs);
// The document with its _id first, as the server stores it; a new ObjectId when it has none.
Doc WithIdFirst(const Doc& in);

}  // namespace zerra::testing::mongo
