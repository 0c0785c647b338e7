// The stand-in driven through libmongoc: handshake and authentication, the
// database, collection and index commands, writes with their errors, cursors,
// counts and aggregation, and many concurrent clients.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <cstring>

#include "base/clock.h"
#include "testing/fixture/server.h"

#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The tests reach the server that MongoTest starts by two routes. Command, Find, Insert and Coll
// go through the driver, while RawConn and TcpProbe write wire bytes directly. Command returns an
// empty text on success and the error message otherwise, and hands back the reply and error code
// through its pointers. Replies are mostly compared as fragments of printed JSON, so field order
// and spacing count. AuthStandin and ShortLivedLogins get a differently configured server by
// overriding Options, and the expiry test starts one of its own on a fake clock.
class Standin : public MongoTest {};

// Serves checks that a text is absent, such as a field that has to be gone from a reply.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(Standin, HandshakeAnswersBothFormsWithAWireRangeForTimeSeries) {
  std::string reply;
  ASSERT_EQ(Command("admin", R"({"hello": 1, "helloOk": true})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("isWritablePrimary" : true)"));
  EXPECT_THAT(reply, HasSubstr(R"("helloOk" : true)"));
  EXPECT_THAT(reply, HasSubstr(R"("maxWireVersion" : 17)"));
  ASSERT_EQ(Command("admin", R"({"isMaster": 1})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("ismaster" : true)"));
  ASSERT_EQ(Command("admin", R"({"buildInfo": 1})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("version" : "6.0.0")"));
  // Fields that drivers add are accepted and ignored.
  EXPECT_EQ(
      Command("admin", R"({"ping": 1, "$readPreference": {"mode": "primaryPreferred"}, "apiVersion": "1",
                                 "$clusterTime": {"clusterTime": {"$timestamp": {"t": 1, "i": 1}}}})"),
      "");
  uint32_t code;
  EXPECT_THAT(Command("admin", R"({"noSuchCommand": 1})", nullptr, &code), HasSubstr("no such command"));
  EXPECT_EQ(code, 59u);
}

TEST_F(Standin, MalformedMessagesGetAnErrorOrACloseAndTheServerGoesOn) {
  // An OP_MSG whose body claims more bytes than it has: answered with an error.
  const char bad_body[] =
      "\x1a\x00\x00\x00"
      "\x07\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\xdd\x07\x00\x00"  // header, OP_MSG
      "\x00\x00\x00\x00"
      "\x00"
      "\x40\x00\x00\x00"
      "\x00";
  // The frame itself is consistent: 0x1a is 26, made of 16 header bytes, 4 of flags, 1 kind byte
  // and 5 of body. Only the body's own length, 0x40 or 64, overstates the 5 bytes present.
  // Subtracting 1 from sizeof drops the literal's closing zero, which would go out as a 27th byte.
  EXPECT_TRUE(
      TcpProbe("127.0.0.1", server_->port(), std::string(bad_body, sizeof bad_body - 1), "malformed"));
  // A frame larger than any message may be, and an opcode never offered: the connection is closed.
  const char huge[] =
      "\xff\xff\xff\x7f"
      "\x01\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\xdd\x07\x00\x00";
  // The length bytes read as 0x7fffffff, about 2 GB, and only the header is sent, so the server
  // has to decide from the header alone.
  EXPECT_FALSE(TcpProbe("127.0.0.1", server_->port(), std::string(huge, sizeof huge - 1), "ok"));
  // The length 0x10 is 16, a header with no payload, and dc 07 in little-endian order is opcode
  // 2012, where OP_MSG is 2013.
  const char compressed[] =
      "\x10\x00\x00\x00"
      "\x01\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\xdc\x07\x00\x00";
  EXPECT_FALSE(TcpProbe("127.0.0.1", server_->port(), std::string(compressed, sizeof compressed - 1), "ok"));
  // Nesting beyond the server's depth is refused.
  bson_t* deep = BCON_NEW("a", BCON_INT32(1));
  // Appending copies the bytes of deep into outer, so the old document can be destroyed at once.
  // After 250 rounds around {"a": 1} the result is 251 levels deep.
  for (int i = 0; i < 250; ++i) {
    bson_t* outer = bson_new();
    BSON_APPEND_DOCUMENT(outer, "a", deep);
    bson_destroy(deep);
    deep = outer;
  }
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_insert_one(Coll("deep").get(), deep, nullptr, nullptr, &err));
  EXPECT_THAT(err.message, HasSubstr("nesting is deeper than"));
  bson_destroy(deep);
  // A ping after all the refusals shows that the server still answers other clients.
  EXPECT_EQ(Command("admin", R"({"ping": 1})"), "");
}

// A raw connection, for what no driver sends.
class RawConn {
 public:
  // The object owns the socket until its destructor closes it. The connect check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a constructor, so after a failed connect the
  // test is marked failed but goes on.
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval safety{30, 0};  // only for a failing test: the awaited answer or close comes first
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
  }
  ~RawConn() { ::close(fd_); }

  // MSG_NOSIGNAL turns a send to a closed connection into an error that the assertion reports;
  // without it SIGPIPE would end the whole test process. A failed ASSERT here leaves Send only,
  // not the calling test.
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next reply's bytes, "closed" when the server closed the connection, or nullopt when
  // nothing came at all.
  std::optional<std::string> Answer() {
    // TCP may deliver one reply in several pieces, so they are collected here until the message is
    // whole, the connection ends or the receive fails.
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Bytes that came before the close are returned as they are, so "closed" means that the
      // server ended the connection without sending anything.
      if (n == 0) return got.empty() ? std::optional<std::string>("closed") : got;
      // The 30-second receive limit ends up here too, so a server that stays silent with the
      // connection open gives nullopt and not "closed".
      if (n < 0) return got.empty() ? std::nullopt : std::optional<std::string>(got);
      got.append(buf, static_cast<size_t>(n));
      // A message begins with its total length, header included. With a length of 200 and pieces
      // of 120 and 80 bytes, the second piece completes it. The test for 4 bytes has to come first
      // because LE32 reads that many.
      if (got.size() >= 4 && got.size() >= static_cast<size_t>(LE32(got.data()))) return got;
    }
  }

  // The copy through memcpy avoids reading a uint32_t from a char buffer that may not be aligned
  // for it.
  static uint32_t LE32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return BSON_UINT32_FROM_LE(v);
  }
  static std::string Le32(uint32_t v) {
    v = BSON_UINT32_TO_LE(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  static std::string Bytes(const bson_t* doc) {
    return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  }
  // An OP_MSG with these sections after the flags.
  static std::string OpMsg(const std::string& sections) {
    // The first Le32(0) is the flags word. The header that follows holds the length, request id 1,
    // a zero for "in reply to" and opcode 2013. The length counts the 16 header bytes as well: a
    // kind byte with an empty 5-byte document makes a payload of 10 and a length of 26.
    std::string payload = Le32(0) + sections;
    return Le32(static_cast<uint32_t>(16 + payload.size())) + Le32(1) + Le32(0) + Le32(2013) + payload;
  }

 private:
  int fd_;
};

TEST_F(Standin, DeepNestingIsRefusedBeforeTheDocumentIsValidated) {
  // {"a": {"a": ... {}}} 10,000 levels deep, written directly (80 KB).
  constexpr uint32_t kLevels = 10000;
  std::string doc;
  // Each level adds 8 bytes around the one inside it: 4 of length, the type byte 0x03 for a
  // document, the name "a" with its zero, and a closing zero. The innermost document takes 5, so
  // level 1 is 13 bytes long and level 10,000 is 80,005. The braces build the string from single
  // characters, which keeps the zero that a C string would lose.
  for (uint32_t k = kLevels; k >= 1; --k) doc += RawConn::Le32(5 + 8 * k) + std::string({0x03, 0x61, 0x00});
  // The innermost empty document is a length of 5 and one closing zero; the zeros after it close
  // the 10,000 levels around it.
  doc += RawConn::Le32(5) + std::string(1, '\0') + std::string(kLevels, '\0');
  RawConn conn(server_->port());
  // The leading zero byte marks a body section. The document carries no $db, yet the expected
  // answer is about its depth.
  conn.Send(RawConn::OpMsg(std::string(1, '\0') + doc));
  auto answer = conn.Answer();
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr("nesting is deeper than"));
  EXPECT_EQ(Command("admin", R"({"ping": 1})"), "");
}

TEST_F(Standin, ADocumentSequenceMayNotRepeatABodyField) {
  Bson body(R"({"insert": "c", "documents": [{"a": 1}], "$db": "test"})"), doc(R"({"a": 2})");
  const std::string docs = RawConn::Bytes(doc.get());
  // Builds a section of kind 1, a named list of documents. Its size counts itself, the name with
  // its zero and the documents, but not the kind byte. For "documents" and the 12 bytes of {"a":
  // 2} that is 4 + 9 + 1 + 12 = 26.
  auto sequence = [&](const std::string& id) {
    return std::string(1, '\1') + RawConn::Le32(static_cast<uint32_t>(4 + id.size() + 1 + docs.size())) + id +
           std::string(1, '\0') + docs;
  };
  const std::string head = std::string(1, '\0') + RawConn::Bytes(body.get());
  // A field can be repeated in two ways: the body already has it and a sequence brings it again,
  // or two sequences carry the same name while the body has none. Both have to give the same
  // error.
  struct Case {
    std::string sections, want;
  } cases[] = {
      {head + sequence("documents"), "Duplicate field name in OP_MSG: 'documents'"},
      {std::string(1, '\0') + RawConn::Bytes(Bson(R"({"insert": "c", "$db": "test"})").get()) +
           sequence("documents") + sequence("documents"),
       "Duplicate field name in OP_MSG: 'documents'"},
  };
  for (const Case& c : cases) {
    // Each case gets its own connection, so what the server does with one after an error cannot
    // affect the next.
    RawConn conn(server_->port());
    conn.Send(RawConn::OpMsg(c.sections));
    auto answer = conn.Answer();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr(c.want));
  }
  EXPECT_TRUE(Find("c", "{}").empty()) << "nothing was inserted";
}

// Runs the server with a user and password configured, which makes commands on data require a
// login. The tests open their own clients, so that each can log in with other credentials or with
// none.
class AuthStandin : public MongoTest {
 protected:
  MongoStandinOptions Options() override {
    MongoStandinOptions o;
    o.user = "admin";
    // The comma and the equals sign are the characters SCRAM uses to separate its attributes, and
    // in a URI they are written %2C and %3D. The password thus exercises both encodings.
    o.password = "s3cret,=pw";
    return o;
  }
  // User and password go into the URI as given, so the caller has to percent-encode them. An empty
  // mech leaves authMechanism out and lets the driver choose the mechanism.
  std::string Uri(const std::string& user, const std::string& password, const std::string& mech) {
    std::string u = "mongodb://" + user + ":" + password + "@127.0.0.1:" + std::to_string(server_->port()) +
                    "/?authSource=admin";
    return mech.empty() ? u : u + "&authMechanism=" + mech;
  }
  // Sends an insert rather than a ping command, as it has to be something that needs a login. Each
  // success therefore adds a document to test.c. Code becomes 0 on success, so a value left from
  // an earlier call cannot be taken for a new error.
  std::string Ping(ClientPtr& c, uint32_t* code = nullptr) {
    Bson cmd(R"({"insert": "c", "documents": [{"a": 1}]})");
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c.get(), "test", cmd.get(), nullptr, nullptr, &err);
    if (code) *code = ok ? 0 : err.code;
    return ok ? "" : err.message;
  }
};

TEST_F(AuthStandin, ScramSha256AndSha1AcceptTheRightPasswordOnly) {
  for (std::string mech : {"", "SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    SCOPED_TRACE(mech);
    // The driver connects and logs in when the first command is sent, so a wrong password shows in
    // the result of Ping and not in Connect.
    auto good = Connect(Uri("admin", "s3cret%2C%3Dpw", mech));
    EXPECT_EQ(Ping(good), "");
    auto bad = Connect(Uri("admin", "wrong", mech));
    EXPECT_THAT(Ping(bad), HasSubstr("Authentication failed"));
    // An unknown user with the right password gets the same message as a wrong password, so the
    // reply does not tell which of the two was wrong.
    auto stranger = Connect(Uri("eve", "s3cret%2C%3Dpw", mech));
    EXPECT_THAT(Ping(stranger), HasSubstr("Authentication failed"));
  }
}

TEST_F(AuthStandin, AFailedConversationAnswersAuthenticationFailed) {
  // Without credentials in the URI the driver starts no login of its own, and the SASL steps can
  // be sent by hand as ordinary commands. Using one client for all of them keeps them on one
  // connection.
  auto anon = Connect("mongodb://127.0.0.1:" + std::to_string(server_->port()) + "/");
  uint32_t code = 0;
  auto run = [&](const std::string& json) {
    Bson cmd(json);
    bson_error_t err;
    bool ok = mongoc_client_command_simple(anon.get(), "admin", cmd.get(), nullptr, nullptr, &err);
    code = ok ? 0 : err.code;
    return ok ? std::string() : std::string(err.message);
  };
  // "n,,n=eve,r=abc": a user that does not exist.
  EXPECT_EQ(run(R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256",
                    "payload": {"$binary": {"base64": "biwsbj1ldmUscj1hYmM=", "subType": "00"}}})"),
            "Authentication failed.");
  EXPECT_EQ(code, 18u);
  // "n,,n=admin,r=abc", then a proof that cannot be right.
  EXPECT_EQ(run(R"({"saslStart": 1, "mechanism": "SCRAM-SHA-1",
                    "payload": {"$binary": {"base64": "biwsbj1hZG1pbixyPWFiYw==", "subType": "00"}}})"),
            "");
  // The saslStart above succeeds because the user exists, so the refusal comes at this step. It
  // has the same text and code as the one for the unknown user.
  EXPECT_EQ(run(R"({"saslContinue": 1, "conversationId": 1,
                    "payload": {"$binary": {"base64": "Yz1iaXdzLHI9YWJjLHA9QUFBQQ==", "subType": "00"}}})"),
            "Authentication failed.");
  EXPECT_EQ(code, 18u);
}

TEST_F(AuthStandin, CommandsNeedAuthenticationButTheHandshakeDoesNot) {
  auto anon = Connect("mongodb://127.0.0.1:" + std::to_string(server_->port()) + "/");
  uint32_t code;
  EXPECT_THAT(Ping(anon, &code), HasSubstr("requires authentication"));
  EXPECT_EQ(code, 13u);
  // The value of saslSupportedMechs is the database and the user joined by a dot, here user admin
  // of database admin. A client asks this before it logs in, so hello has to answer it on a
  // connection without a login.
  Bson hello(R"({"hello": 1, "saslSupportedMechs": "admin.admin"})");
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(mongoc_client_command_simple(anon.get(), "admin", hello.get(), nullptr, &reply, &err))
      << err.message;
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("saslSupportedMechs" : [ "SCRAM-SHA-1", "SCRAM-SHA-256" ])"));
  bson_destroy(&reply);
}

class ShortLivedLogins : public AuthStandin {
 protected:
  MongoStandinOptions Options() override {
    MongoStandinOptions o = AuthStandin::Options();
    // Both limits are one second so that the closes awaited below come well before RawConn's
    // 30-second receive limit, after which Answer would return nullopt.
    o.stall_timeout = std::chrono::milliseconds(1000);
    o.unauthenticated_idle = std::chrono::milliseconds(1000);
    return o;
  }
};

TEST_F(ShortLivedLogins, BeforeLoginMessagesAreSmallAndConnectionsMayNotIdle) {
  const int port = server_->port();
  // A raw message has to name its database itself; the $db field that the driver would add is
  // written out here.
  Bson hello(R"({"hello": 1, "$db": "admin"})");
  const std::string hello_msg = RawConn::OpMsg(std::string(1, '\0') + RawConn::Bytes(hello.get()));
  {
    SCOPED_TRACE("a header claiming 1 MB: closed without waiting for the bytes");
    RawConn conn(port);
    // Only the 16 header bytes are sent, and 1 << 20 claims 1,048,576 bytes in all.
    conn.Send(RawConn::Le32(1 << 20) + RawConn::Le32(1) + RawConn::Le32(0) + RawConn::Le32(2013));
    EXPECT_EQ(conn.Answer(), "closed");
  }
  {
    SCOPED_TRACE("silent");
    RawConn conn(port);
    EXPECT_EQ(conn.Answer(), "closed");
  }
  {
    SCOPED_TRACE("stopped in the middle of a message");
    RawConn conn(port);
    // Ten bytes are less than a 16-byte header: the server gets the length and the request id but
    // not the opcode.
    conn.Send(hello_msg.substr(0, 10));
    EXPECT_EQ(conn.Answer(), "closed");
  }
  {
    SCOPED_TRACE("the handshake is answered");
    RawConn conn(port);
    conn.Send(hello_msg);
    auto answer = conn.Answer();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr("isWritablePrimary"));
  }
  // Once logged in, a connection sends what it needs.
  bson_t* doc = bson_new();
  BSON_APPEND_UTF8(doc, "big", std::string(100000, 'x').c_str());
  bson_error_t err;
  EXPECT_TRUE(mongoc_collection_insert_one(Coll("big").get(), doc, nullptr, nullptr, &err)) << err.message;
  bson_destroy(doc);
}

TEST_F(Standin, DatabasesAndCollections) {
  std::string reply;
  uint32_t code;
  ASSERT_EQ(Command("test", R"({"create": "plain"})"), "");
  EXPECT_THAT(Command("test", R"({"create": "plain"})", nullptr, &code), HasSubstr("already exists"));
  EXPECT_EQ(code, 48u);
  EXPECT_THAT(Command("test", R"({"create": "x", "expireAfterSeconds": 10})", nullptr, &code),
              HasSubstr("only supported on time-series"));
  EXPECT_EQ(code, 72u);
  EXPECT_THAT(Command("test", R"({"create": "x", "timeseries": {"metaField": "m"}})", nullptr, &code),
              HasSubstr("timeField"));
  ASSERT_EQ(Command("other", R"({"create": "y"})"), "");

  ASSERT_EQ(Command("admin", R"({"listDatabases": 1, "nameOnly": true})", &reply), "");
  // The fragment spans both entries, so it also checks that they stand next to each other in name
  // order. Database "test" is listed because "plain" was created in it above.
  EXPECT_THAT(reply, HasSubstr(R"({ "name" : "other" }, { "name" : "test" })"));
  ASSERT_EQ(Command("other", R"({"dropDatabase": 1})"), "");
  ASSERT_EQ(Command("admin", R"({"listDatabases": 1, "filter": {"name": "other"}})", &reply), "");
  // An empty array is printed with two spaces between the brackets.
  EXPECT_THAT(reply, HasSubstr(R"("databases" : [  ])"));

  ASSERT_EQ(Command("test", R"({"drop": "plain"})"), "");
  EXPECT_THAT(Command("test", R"({"drop": "plain"})", nullptr, &code), HasSubstr("ns not found"));
  EXPECT_EQ(code, 26u);
  EXPECT_THAT(Command("test", R"({"create": ""})", nullptr, &code), HasSubstr("Invalid collection name"));
}

TEST_F(Standin, TimeSeriesCollectionsAndTheirExpiry) {
  ASSERT_EQ(Command("test", R"({"create": "metrics", "timeseries": {"timeField": "t", "metaField": "m"},
                                "expireAfterSeconds": {"$numberLong": "3600"}})"),
            "");
  ASSERT_EQ(Command("test", R"({"create": "plain"})"), "");
  std::string reply;
  ASSERT_EQ(Command("test", R"({"listCollections": 1, "filter": {"name": "metrics"}})", &reply), "");
  // The granularity and bucketMaxSpanSeconds were not given in the create command, so the server
  // supplies them.
  EXPECT_THAT(reply, HasSubstr(R"("name" : "metrics", "type" : "timeseries", "options" : { "timeseries" : )"
                               R"({ "timeField" : "t", "metaField" : "m", "granularity" : "seconds", )"
                               R"("bucketMaxSpanSeconds" : 3600 }, "expireAfterSeconds" : 3600 })"));
  // The fragment checked below includes both brackets of the batch, so it also proves that the
  // time-series collection is filtered out and that nameOnly drops the options.
  ASSERT_EQ(Command("test", R"({"listCollections": 1, "filter": {"type": "collection"}, "nameOnly": true})",
                    &reply),
            "");
  EXPECT_THAT(reply, HasSubstr(R"("firstBatch" : [ { "name" : "plain", "type" : "collection" } ])"));

  ASSERT_EQ(Command("test", R"({"collMod": "metrics", "expireAfterSeconds": {"$numberLong": "60"}})", &reply),
            "");
  EXPECT_THAT(reply, HasSubstr(R"("expireAfterSeconds_old" : 3600, "expireAfterSeconds_new" : 60)"));
  // The filter runs over the entries of the listing, with a dotted path into their options. The
  // plain 60 has to match the expiry that was set as a 64-bit number.
  ASSERT_EQ(
      Command("test", R"({"listCollections": 1, "filter": {"options.expireAfterSeconds": 60}})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("name" : "metrics")"));
  // The value "off" removes the expiry, so the listing must no longer have the field at all, not
  // even as zero.
  ASSERT_EQ(Command("test", R"({"collMod": "metrics", "expireAfterSeconds": "off"})"), "");
  ASSERT_EQ(Command("test", R"({"listCollections": 1, "filter": {"name": "metrics"}})", &reply), "");
  EXPECT_FALSE(Contains(reply, "expireAfterSeconds"));

  uint32_t code;
  EXPECT_THAT(Command("test", R"({"collMod": "nothere", "expireAfterSeconds": 5})", nullptr, &code),
              HasSubstr("ns does not exist"));
  EXPECT_EQ(code, 26u);
  EXPECT_THAT(Command("test", R"({"collMod": "plain", "expireAfterSeconds": 5})", nullptr, &code),
              HasSubstr("time-series"));
  EXPECT_EQ(code, 72u);

  // A measurement needs its time as a date.
  Insert("metrics", {R"({"t": {"$date": "2026-01-01T00:00:00Z"}, "m": {"host": "a"}, "v": 1.5})"});
  std::string reply2;
  // The command succeeds as a whole even though its document is refused: errors of single
  // documents come inside the reply, so the text is looked for there and not in Command's result.
  ASSERT_EQ(Command("test", R"({"insert": "metrics", "documents": [{"v": 1}]})", &reply2), "");
  EXPECT_THAT(reply2, HasSubstr("'t' must be present"));
}

TEST_F(Standin, ExpiredMeasurementsAreRemovedAtTheNextSweep) {
  // The clock starts at the present time and then moves only through Advance. It is declared
  // before the server that uses it, so it is destroyed after it.
  FakeClock clock(Time::FromSystem(std::chrono::system_clock::now()));
  MongoStandinOptions o;
  o.clock = &clock;
  o.expiry_interval = std::chrono::seconds(60);
  // With the flush an hour away, advancing the clock by 60 seconds reaches the sweep's interval
  // but not the flush.
  o.flush_delay = std::chrono::hours(1);
  MongoStandin fast(o);
  ASSERT_FALSE(fast.Start());
  auto c = Connect(fast.uri());
  Bson create(R"({"create": "m", "timeseries": {"timeField": "t"}, "expireAfterSeconds": 3600})");
  bson_error_t err;
  ASSERT_TRUE(mongoc_client_command_simple(c.get(), "test", create.get(), nullptr, nullptr, &err))
      << err.message;
  Bson ttl(
      R"({"createIndexes": "ttl", "indexes": [{"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 10}]})");
  ASSERT_TRUE(mongoc_client_command_simple(c.get(), "test", ttl.get(), nullptr, nullptr, &err))
      << err.message;
  // In each collection one document is past its expiry and one is not.
  CollPtr m(mongoc_client_get_collection(c.get(), "test", "m"));
  CollPtr t(mongoc_client_get_collection(c.get(), "test", "ttl"));
  int64_t now = clock.Now().UnixMilli();
  // Two hours in the past is beyond both expiries, 3600 and 10 seconds. One hour ahead stays
  // unexpired even after the clock moves on by 60 seconds.
  for (int64_t when : {now - 7200 * 1000, now + 3600 * 1000}) {
    bson_t d = BSON_INITIALIZER, e = BSON_INITIALIZER;
    BSON_APPEND_DATE_TIME(&d, "t", when);
    BSON_APPEND_DATE_TIME(&e, "at", when);
    ASSERT_TRUE(mongoc_collection_insert_one(m.get(), &d, nullptr, nullptr, &err));
    ASSERT_TRUE(mongoc_collection_insert_one(t.get(), &e, nullptr, nullptr, &err));
    bson_destroy(&d);
    bson_destroy(&e);
  }
  Bson all("{}");
  auto count = [&](mongoc_collection_t* coll) {
    return mongoc_collection_count_documents(coll, all.get(), nullptr, nullptr, nullptr, &err);
  };
  EXPECT_EQ(count(m.get()) + count(t.get()), 4);  // nothing goes before the sweep
  // Waits until a thread is waiting on the fake clock. Advancing before that could let the sweep
  // start its 60 seconds from the later time and never reach them.
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::seconds(60));
  // The sweep runs on the stand-in's own thread: wait (bounded) for its result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop stops when two documents are left in total. The separate checks after it make sure
  // that this is one in each collection and not two in one of them.
  while (std::chrono::steady_clock::now() < deadline && count(m.get()) + count(t.get()) != 2)
    std::this_thread::yield();
  EXPECT_EQ(count(m.get()), 1);
  EXPECT_EQ(count(t.get()), 1);
}

TEST_F(Standin, IndexesAreCreatedListedAndDropped) {
  std::string reply;
  uint32_t code;
  ASSERT_EQ(
      Command("test", R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1", "unique": true},
                                {"key": {"b": 1, "c": -1}, "sparse": true, "expireAfterSeconds": 30}]})",
              &reply),
      "");
  // The count before is 1 although the collection is new, because the index on _id comes with it;
  // the two requested ones make 3.
  EXPECT_THAT(reply, HasSubstr(R"("createdCollectionAutomatically" : true, "numIndexesBefore" : 1, )"
                               R"("numIndexesAfter" : 3)"));
  ASSERT_EQ(
      Command("test",
              R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1", "unique": true}]})",
              &reply),
      "");
  EXPECT_THAT(reply, HasSubstr("all indexes already exist"));
  // The key and the name match the existing index but "unique" is missing. This is a conflict,
  // whereas the identical definition above succeeded without doing anything.
  EXPECT_THAT(Command("test", R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1"}]})",
                      nullptr, &code),
              HasSubstr("different options"));
  EXPECT_EQ(code, 85u);
  EXPECT_THAT(Command("test", R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "other"}]})",
                      nullptr, &code),
              HasSubstr("different name"));
  EXPECT_EQ(code, 85u);
  // Here the name is taken by an index over another key, which has its own code, 86, where the two
  // conflicts above give 85.
  EXPECT_THAT(Command("test", R"({"createIndexes": "c", "indexes": [{"key": {"z": 1}, "name": "a_1"}]})",
                      nullptr, &code),
              HasSubstr("same name"));
  EXPECT_EQ(code, 86u);

  ASSERT_EQ(Command("test", R"({"listIndexes": "c", "cursor": {}})", &reply), "");
  // The second index was created without a name, so the server forms one from its fields and
  // directions: b with 1 and c with -1 give b_1_c_-1.
  EXPECT_THAT(reply,
              HasSubstr(R"([ { "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" }, )"
                        R"({ "v" : 2, "key" : { "a" : 1 }, "name" : "a_1", "unique" : true }, )"
                        R"({ "v" : 2, "key" : { "b" : 1, "c" : -1 }, "name" : "b_1_c_-1", "sparse" : true, )"
                        R"("expireAfterSeconds" : 30 } ])"));
  EXPECT_THAT(Command("test", R"({"listIndexes": "none"})", nullptr, &code), HasSubstr("ns does not exist"));
  EXPECT_EQ(code, 26u);

  EXPECT_THAT(Command("test", R"({"dropIndexes": "c", "index": "nope"})", nullptr, &code),
              HasSubstr("not found"));
  EXPECT_EQ(code, 27u);
  EXPECT_THAT(Command("test", R"({"dropIndexes": "c", "index": "_id_"})"),
              HasSubstr("cannot drop _id index"));
  ASSERT_EQ(Command("test", R"({"dropIndexes": "c", "index": "a_1"})", &reply), "");
  // nIndexesWas is the count before the drop: _id_, a_1 and b_1_c_-1.
  EXPECT_THAT(reply, HasSubstr(R"("nIndexesWas" : 3)"));
  // The star removes the remaining indexes except the one on _id, which cannot be dropped.
  ASSERT_EQ(Command("test", R"({"dropIndexes": "c", "index": "*"})"), "");
  ASSERT_EQ(Command("test", R"({"listIndexes": "c", "cursor": {}})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("firstBatch" : [ { "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" } ])"));
}

// Inserts a batch through the driver's bulk API; returns the error code and how many were inserted.
std::pair<uint32_t, int64_t> BulkInsert(mongoc_collection_t* c, const Strings& docs, bool ordered) {
  Bson opts(ordered ? R"({"ordered": true})" : R"({"ordered": false})");
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, opts.get());
  for (const auto& d : docs) {
    Bson b(d);
    mongoc_bulk_operation_insert_with_opts(bulk, b.get(), nullptr, nullptr);
  }
  bson_t reply;
  bson_error_t err;
  // A batch that fails part-way still fills the reply, so the number inserted can be read along
  // with the error. The reply has to be destroyed in either case.
  bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err);
  bson_iter_t it;
  // The -1 keeps a reply without the field apart from one that reports zero documents inserted.
  int64_t n = bson_iter_init_find(&it, &reply, "nInserted") ? bson_iter_as_int64(&it) : -1;
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  return {ok ? 0 : err.code, n};
}

TEST_F(Standin, UniqueIndexesRefuseDuplicatesWithError11000) {
  ASSERT_EQ(Command("test", R"({"createIndexes": "u", "indexes": [{"key": {"email": 1}, "name": "email_1",
                                "unique": true}]})"),
            "");
  auto c = Coll("u");
  Insert("u", {R"({"_id": 1, "email": "a@x"})"});
  bson_error_t err;
  Bson dup(R"({"_id": 2, "email": "a@x"})");
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), dup.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_THAT(err.message, HasSubstr("E11000 duplicate key error collection: test.u index: email_1 dup key: "
                                     "{ email: \"a@x\" }"));
  Bson same_id(R"({"_id": 1.0, "email": "other"})");  // 1 and 1.0 are the same key
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), same_id.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);

  // b@x goes in, a@x is already taken and c@x is not tried. The listing further down confirms it:
  // it has b, d and e but no c@x.
  auto [code, n] =
      BulkInsert(c.get(), {R"({"email": "b@x"})", R"({"email": "a@x"})", R"({"email": "c@x"})"}, true);
  EXPECT_EQ(code, 11000u);
  EXPECT_EQ(n, 1);  // ordered: stops at the duplicate
  std::tie(code, n) =
      BulkInsert(c.get(), {R"({"email": "d@x"})", R"({"email": "a@x"})", R"({"email": "e@x"})"}, false);
  EXPECT_EQ(code, 11000u);
  EXPECT_EQ(n, 2);  // unordered: goes on after it
  EXPECT_EQ(Find("u", "{}", R"({"projection": {"_id": 0}, "sort": {"email": 1}})"),
            (Strings{R"({ "email" : "a@x" })", R"({ "email" : "b@x" })", R"({ "email" : "d@x" })",
                     R"({ "email" : "e@x" })"}));

  // Updates and upserts are held to the index too, and so is a new index over existing data.
  Bson q(R"({"email": "b@x"})"), set(R"({"$set": {"email": "a@x"}})");
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), q.get(), set.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // No document has the address "new", so the upsert would insert one. Its $set replaces that
  // address with d@x, which is taken, so the clash arises from the finished document and not from
  // the query.
  Bson uq(R"({"email": "new"})"), uset(R"({"$set": {"email": "d@x"}})"), upsert(R"({"upsert": true})");
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), uq.get(), uset.get(), upsert.get(), nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // There is no unique index on u2 yet, so both equal documents go in, and it is building the
  // index that has to fail.
  Insert("u2", {R"({"k": 1})", R"({"k": 1})"});
  uint32_t ecode;
  EXPECT_THAT(Command("test", R"({"createIndexes": "u2", "indexes": [{"key": {"k": 1}, "name": "k_1",
                                  "unique": true}]})",
                      nullptr, &ecode),
              HasSubstr("E11000"));
  EXPECT_EQ(ecode, 11000u);
}

TEST_F(Standin, SparseIndexesIgnoreDocumentsWithoutTheKey) {
  ASSERT_EQ(Command("test", R"({"createIndexes": "s", "indexes": [
                                {"key": {"tag": 1}, "name": "tag_1", "unique": true, "sparse": true},
                                {"key": {"code": 1}, "name": "code_1", "unique": true}]})"),
            "");
  // The first two documents both lack "tag", which the sparse unique index allows. Their codes
  // have to differ because the index on "code" is not sparse.
  Insert("s", {R"({"code": 1})", R"({"code": 2})", R"({"code": 3, "tag": "t"})"});
  auto c = Coll("s");
  bson_error_t err;
  // Code 4 is still free, so only the tag can cause the refusal.
  Bson dup_tag(R"({"code": 4, "tag": "t"})");
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), dup_tag.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // Without sparse, a missing key counts as null: only one document may lack it.
  Bson no_code1(R"({"x": 1})"), no_code2(R"({"x": 2})");
  EXPECT_TRUE(mongoc_collection_insert_one(c.get(), no_code1.get(), nullptr, nullptr, &err)) << err.message;
  EXPECT_FALSE(mongoc_collection_insert_one(c.get(), no_code2.get(), nullptr, nullptr, &err));
  EXPECT_THAT(err.message, HasSubstr("dup key: { code: null }"));
}

TEST_F(Standin, IdsMayBeAnyValueAndMissingOnesGetAnObjectId) {
  Insert("ids", {R"({"_id": "text"})", R"({"_id": {"k": 1}})", R"({"v": 1})", R"({"w": 1, "_id": 5})"});
  EXPECT_EQ(Find("ids", R"({"w": 1})"), Strings{R"({ "_id" : 5, "w" : 1 })"});  // _id is stored first
  auto found = Find("ids", R"({"v": 1})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], R"({ "v" : 1 })");  // an ObjectId _id was added (and is left out here)
  // A document used as an _id is matched as a whole value.
  EXPECT_EQ(Find("ids", R"({"_id": {"k": 1}})"), Strings{R"({ "_id" : { "k" : 1 } })"});
  std::string reply;
  ASSERT_EQ(Command("test", R"({"insert": "ids", "documents": [{"_id": [1]}]})", &reply), "");
  EXPECT_THAT(reply, HasSubstr("can't use a value of type array for _id"));
}

TEST_F(Standin, DeleteOneAndMany) {
  Insert("d", {R"({"k": 1})", R"({"k": 1})", R"({"k": 1})", R"({"k": 2})"});
  auto c = Coll("d");
  bson_t reply;
  bson_error_t err;
  Bson k1(R"({"k": 1})");
  ASSERT_TRUE(mongoc_collection_delete_one(c.get(), k1.get(), nullptr, &reply, &err));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("deletedCount" : 1)"));
  bson_destroy(&reply);
  // One of the three documents with k 1 went in the single delete above, so two are left to count.
  ASSERT_TRUE(mongoc_collection_delete_many(c.get(), k1.get(), nullptr, &reply, &err));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("deletedCount" : 2)"));
  bson_destroy(&reply);
  EXPECT_EQ(Find("d", "{}"), Strings{R"({ "k" : 2 })"});
  // Statement errors come back as write errors.
  std::string r;
  ASSERT_EQ(Command("test", R"({"delete": "d", "deletes": [{"q": {}, "limit": 5}]})", &r), "");
  EXPECT_THAT(r, HasSubstr("must be 0 or 1"));
  // A limit of 0 deletes everything that matches, so a query that is refused must not be treated
  // as one that matches all. The count at the end shows that neither faulty statement removed the
  // last document.
  ASSERT_EQ(Command("test", R"({"delete": "d", "deletes": [{"q": {"$or": []}, "limit": 0}]})", &r), "");
  EXPECT_THAT(r, HasSubstr("nonempty array"));
  EXPECT_EQ(Find("d", "{}").size(), 1u);
}

TEST_F(Standin, CursorsSpanSeveralBatchesAndCanBeKilled) {
  auto c = Coll("many");
  std::vector<std::string> docs;
  for (int i = 0; i < 250; ++i) docs.push_back(R"({"i": )" + std::to_string(i) + "}");
  auto [code, n] = BulkInsert(c.get(), docs, true);
  ASSERT_EQ(code, 0u);
  ASSERT_EQ(n, 250);
  // With a batch size of 7 the 250 documents take 36 batches, the last one holding 5. The second
  // option set leaves the size to the server. The last document of the sorted result shows that
  // the order holds across batches.
  for (std::string opts : {R"({"batchSize": 7, "sort": {"i": 1}})", R"({"sort": {"i": 1}})"}) {
    auto got = Find("many", "{}", opts);
    ASSERT_EQ(got.size(), 250u) << opts;
    EXPECT_EQ(got[249], R"({ "i" : 249 })");
  }
  // A cursor abandoned half-way is killed by the driver; its id is then unknown.
  Bson all("{}"), opts(R"({"batchSize": 5})");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.get(), all.get(), opts.get(), nullptr);
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cur, &doc));
  // A cursor id other than zero means that the server still holds results; zero would mean that
  // the first batch had been the last.
  int64_t id = mongoc_cursor_get_id(cur);
  EXPECT_NE(id, 0);
  mongoc_cursor_destroy(cur);
  uint32_t ecode;
  // The id is written as $numberLong so that it reaches the server as a 64-bit integer.
  std::string more = R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "many"})";
  EXPECT_THAT(Command("test", more, nullptr, &ecode), HasSubstr("not found"));
  EXPECT_EQ(ecode, 43u);
}

TEST_F(Standin, CountDistinctAndAggregate) {
  Insert("p", {R"({"city": "Oslo", "age": 30, "tags": ["a", "b"]})",
               R"({"city": "Rome", "age": 40, "tags": ["b"]})",
               R"({"city": "Oslo", "age": 50.5, "tags": []})", R"({"city": "Bonn", "age": 20})"});
  auto c = Coll("p");
  bson_error_t err;
  Bson oslo(R"({"city": "Oslo"})"), all("{}"), skip(R"({"skip": 1, "limit": 2})");
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), oslo.get(), nullptr, nullptr, nullptr, &err), 2);
  // Four documents match, one is skipped and the limit of 2 caps the remaining three.
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), all.get(), skip.get(), nullptr, nullptr, &err), 2);
  EXPECT_EQ(mongoc_collection_estimated_document_count(c.get(), nullptr, nullptr, nullptr, &err), 4);

  std::string reply;
  // Arrays count by their elements: ["a", "b"] and ["b"] give a and b once each, while the empty
  // array and the document without tags add nothing.
  ASSERT_EQ(Command("test", R"({"distinct": "p", "key": "tags"})", &reply), "");
  EXPECT_THAT(reply, HasSubstr(R"("values" : [ "a", "b" ])"));
  ASSERT_EQ(Command("test", R"({"distinct": "p", "key": "city", "query": {"age": {"$gte": 30}}})", &reply),
            "");
  EXPECT_THAT(reply, HasSubstr(R"("values" : [ "Oslo", "Rome" ])"));

  // Runs a pipeline and returns its documents as text. An error is added as a last element, so a
  // refused pipeline gives a list of exactly that one entry and cannot pass for an empty result.
  auto aggregate = [&](const std::string& pipeline) {
    Bson p(pipeline);
    mongoc_cursor_t* cur = mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, p.get(), nullptr, nullptr);
    Strings out;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) out.push_back(Relaxed(doc));
    if (mongoc_cursor_error(cur, &err)) out.push_back(std::string("error: ") + err.message);
    mongoc_cursor_destroy(cur);
    return out;
  };
  // $gt leaves out Bonn, whose age is exactly 20. The two in Oslo add up to 30 + 50.5 = 80.5, and
  // the total for Rome is printed as the whole number 40.
  EXPECT_EQ(
      aggregate(R"([{"$match": {"age": {"$gt": 20}}}, {"$group": {"_id": "$city", "total": {"$sum": "$age"},
                          "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}])"),
      (Strings{R"({ "_id" : "Oslo", "total" : 80.5, "n" : 2 })",
               R"({ "_id" : "Rome", "total" : 40, "n" : 1 })"}));
  // By falling age the order is 50.5, 40, 30, 20. Skipping one and keeping two leaves Rome with 40
  // and Oslo with 30, so the stages have to run in the order given.
  EXPECT_EQ(
      aggregate(
          R"([{"$sort": {"age": -1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"_id": 0, "city": 1}}])"),
      (Strings{R"({ "city" : "Rome" })", R"({ "city" : "Oslo" })"}));
  EXPECT_EQ(aggregate(R"([{"$match": {"city": "Oslo"}}, {"$count": "n"}])"), Strings{R"({ "n" : 2 })"});
  // A constant _id puts all documents into one group, which counts the four of them.
  EXPECT_EQ(aggregate(R"([{"$group": {"_id": null, "n": {"$count": {}}}}])"),
            Strings{R"({ "_id" : null, "n" : 4 })"});
  EXPECT_THAT(aggregate(R"([{"$lookup": {}}])"),
              ::testing::ElementsAre(HasSubstr("Unrecognized pipeline stage")));
}

TEST_F(Standin, DocumentsOverTheSizeLimitAreRefused) {
  Insert("big", {R"({"_id": 1})"});
  auto c = Coll("big");
  // One chunk is 8,388,708 bytes, so each update is well under the limit of 16 MiB or 16,777,216
  // bytes. Two chunks make 16,777,416, so it is the document resulting from the second update that
  // is too large.
  std::string chunk(8 * 1024 * 1024 + 100, 'x');
  bson_error_t err;
  Bson q(R"({"_id": 1})");
  for (const char* field : {"a", "b"}) {
    bson_t set = BSON_INITIALIZER, inner;
    BSON_APPEND_DOCUMENT_BEGIN(&set, "$set", &inner);
    BSON_APPEND_UTF8(&inner, field, chunk.c_str());
    bson_append_document_end(&set, &inner);
    bool ok = mongoc_collection_update_one(c.get(), q.get(), &set, nullptr, nullptr, &err);
    bson_destroy(&set);
    if (std::string(field) == "a") {
      EXPECT_TRUE(ok) << err.message;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.code, 17419u);
    }
  }
}

TEST_F(Standin, ManyClientsAtOnceSeeConsistentResults) {
  ASSERT_EQ(Command("test", R"({"createIndexes": "con", "indexes": [{"key": {"k": 1}, "name": "k_1",
                                "unique": true}]})"),
            "");
  mongoc_uri_t* uri = mongoc_uri_new(server_->uri().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  // The pool allows 40 clients for 32 threads, so no thread has to wait for another to return one.
  mongoc_client_pool_max_size(pool, 40);
  constexpr int kThreads = 32, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A driver client may be used by only one thread at a time, so each thread takes its own
      // from the pool.
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      CollPtr c(mongoc_client_get_collection(client, "test", "con"));
      bson_error_t err;
      for (int i = 0; i < kEach; ++i) {
        bson_t d = BSON_INITIALIZER;
        BSON_APPEND_INT32(&d, "t", t);
        // Thread and round together make the key, such as "3-17", so these 640 inserts never
        // collide and each refusal counts as a failure.
        BSON_APPEND_UTF8(&d, "k", (std::to_string(t) + "-" + std::to_string(i)).c_str());
        if (!mongoc_collection_insert_one(c.get(), &d, nullptr, nullptr, &err)) ++failures;
        bson_destroy(&d);
        // Everyone writes the same shared key once: exactly one of them wins.
        bson_t shared = BSON_INITIALIZER;
        BSON_APPEND_UTF8(&shared, "k", ("shared-" + std::to_string(i)).c_str());
        // The result is ignored on purpose: for each shared key 31 of the 32 threads are expected
        // to be refused. The totals at the end check that one got through.
        mongoc_collection_insert_one(c.get(), &shared, nullptr, nullptr, &err);
        bson_destroy(&shared);
      }
      bson_t mine = BSON_INITIALIZER;
      BSON_APPEND_INT32(&mine, "t", t);
      // The shared documents have no field "t", so this counts the thread's own 20 inserts, which
      // have to be visible as soon as they are acknowledged.
      if (mongoc_collection_count_documents(c.get(), &mine, nullptr, nullptr, nullptr, &err) != kEach)
        ++failures;
      bson_destroy(&mine);
      // The collection handle belongs to the client, so it has to be released before the client
      // goes back to the pool, where another thread may take it.
      c.reset();
      mongoc_client_pool_push(pool, client);
    });
  }
  // All threads have to be finished, with their clients returned, before the pool is destroyed.
  for (auto& th : threads) th.join();
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  EXPECT_EQ(failures, 0);
  auto c = Coll("con");
  Bson all("{}"), shared(R"({"k": {"$regex": "^shared-"}})");
  bson_error_t err;
  // The total is 32 * 20 = 640 documents of the threads and one for each of the 20 shared keys,
  // 660 in all.
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), all.get(), nullptr, nullptr, nullptr, &err),
            kThreads * kEach + kEach);
  EXPECT_EQ(mongoc_collection_count_documents(c.get(), shared.get(), nullptr, nullptr, nullptr, &err), kEach);
}

}  // namespace
}  // namespace zerra::testing::mongo_test
