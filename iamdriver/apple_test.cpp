// The Apple sign-in callback: requests as the HTTP server hands them over, the
// answer written, and the call the IAM stand-in received.
#include "iamdriver/apple.h"

#include <gmock/gmock.h>

#include "iamdriver/call_test_util.h"
#include "testing/iam/keys.h"

namespace zerra::iamdriver {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::StartsWith;
using Call = testing::IamStandin::Call;
using Req = ::iam::Authentication::AppleRedirectUrlReq;
using commonapi::HttpRequest;
using commonapi::HttpResponse;
using testing::IamStandin;

// Compares header names exactly, case included. A missing header gives "" just as an empty one
// does, so a failed check on a header doesn't tell the two apart.
std::string header(const HttpResponse& w, std::string_view name) {
  for (const auto& [k, v] : w.Headers)
    if (k == name) return v;
  return "";
}

// Padded base64url of `json`.
std::string encodeState(std::string_view json) {
  std::string s = testing::iam_standin::Base64URL(json);
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

// The state as a form value: its padding escaped.
std::string formState(std::string_view json) {
  // Only "=" needs an escape: the rest of the URL-safe alphabet is letters, digits, "-" and "_",
  // which form decoding leaves alone. parseForm turns "%3D" back into "=", and the second
  // unescaping in decodeAppleAuthState then finds nothing to change.
  std::string out;
  for (char c : encodeState(json)) out += c == '=' ? std::string("%3D") : std::string(1, c);
  return out;
}

// The content type carries a charset parameter on purpose: the body must still be recognised as a
// form. The default path matters too, as a relative redirect target is resolved against it ("done"
// becomes "/apple/done").
HttpRequest post(std::string body, std::string query = {}, std::string path = "/apple/callback") {
  return {.Method = "POST",
          .Path = std::move(path),
          .RawQuery = std::move(query),
          .Headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
          .Body = std::move(body)};
}

constexpr char kState[] = R"({"n":"nonce-1","s":"echo","p":"linux","port":8080})";
// Ends in a complete form value, so a row can append "&name=value" and get one more field without
// disturbing the state.
const std::string kGood = "id_token=test:erin&code=c-1&state=" + formState(kState);

Req sent(std::string service, Req::Platform platform, std::string nonce, uint32_t port,
         std::string idToken = "test:erin", std::string code = "c-1") {
  Req r;
  r.set_service_name(std::move(service));
  r.set_platform(platform);
  r.set_id_token(std::move(idToken));
  r.set_code(std::move(code));
  r.set_nonce(std::move(nonce));
  r.set_callback_port(port);
  return r;
}

// One callback and its outcome. `location` is compared only for status 302; with any other status
// the plain-text headers are checked instead.
struct Row {
  std::string name;
  HttpRequest request;
  int status;
  ::testing::Matcher<std::string> body;
  std::string location{};     // for 302
  std::optional<Req> call{};  // the request the stand-in must have received; none: no call
  std::optional<IamStandin::Script> script{};
};

using AppleRedirectTest = StandinCallTest;

TEST_F(AppleRedirectTest, AnswersAndCalls) {
  // writeTextError ends the text with a line end, so the whole body is compared with that
  // included.
  auto refusal = [](std::string text) { return Eq(text + "\n"); };
  // A failed call is answered with the full error text: code, fields, origin, trace and message.
  // What follows "trace=" is left open, hence a match on the start and the end only.
  const auto record =
      AllOf(StartsWith("shared.test.refused {call=apple} [iam-standin>qv.drivers.tarnel.iam] trace="),
            EndsWith(": scripted\n"));
  const auto portMissing =
      AllOf(StartsWith("shared.request.not_supported {field=callback_port} [iam-standin>"),
            EndsWith(": only a local callback is supported\n"));
  // 101 nested lists, which a row below puts inside one object: well-formed JSON, 102 levels deep,
  // refused for its depth alone.
  std::string deep(101, '[');
  deep += std::string(101, ']');
  const std::string unpadded = testing::iam_standin::Base64URL(R"({"s":"echo1"})");
  // Guards the row for missing padding. The 13 bytes encode to 18 characters, remainder 2; a text
  // of 12 or 15 bytes would need no padding and the row would prove nothing.
  ASSERT_NE(unpadded.size() % 4, 0u);
  std::string plus = encodeState(kState);
  // "+" belongs to the standard base64 alphabet, not the URL-safe one. Overwriting a character
  // instead of inserting one keeps length and padding right, so the alphabet is the only thing
  // wrong.
  plus[5] = '+';
  ::iam::Authentication::AppleRedirectUrlRes relative, nonAscii;
  relative.set_redirect_url("done");
  nonAscii.set_redirect_url("https://example.org/caf\xc3\xa9?x=\xc3\xbc");
  // Carries a valid state in the query, so the method is the only ground for the 405.
  HttpRequest get = post("", "state=" + formState(kState));
  get.Method = "GET";
  // The state is valid but the body is not a form, so no field is read. The missing state then
  // fails as JSON, not as base64, because empty text is valid base64.
  HttpRequest plain = post("state=" + formState(kState));
  plain.Headers = {{"Content-Type", "text/plain"}};

  // Rows without a `call` must be refused before IAM is asked. Two unescapings explain some
  // inputs: "%25zz" passes parseForm as "%zz" and fails only in the second round, with its own
  // error text. The padded body is over the limit because the filler alone is already kMaxFormBody
  // long.
  const std::vector<Row> rows = {
      {"GET", get, 405, refusal("method not allowed")},
      {"error even with a valid state", post(kGood + "&error=user_cancelled_authorize"), 400,
       refusal("apple authorization failed: user_cancelled_authorize")},
      {"error in the query", post(kGood, "error=denied"), 400, refusal("apple authorization failed: denied")},
      {"malformed escape in the body", post(kGood + "&x=%G1"), 400, refusal("failed to parse form")},
      {"malformed escape in the query", post(kGood, "a=%"), 400, refusal("failed to parse form")},
      {"body over 10 MiB", post(kGood + "&pad=" + std::string(kMaxFormBody, 'a')), 400,
       refusal("failed to parse form")},
      {"a body of another type adds nothing", plain, 400, refusal("invalid state format")},
      {"state form value %zz", post("state=%25zz"), 400, refusal("invalid state query encoding")},
      {"unpadded base64", post("state=" + unpadded), 400, refusal("invalid state encoding")},
      {"a + sent as %2B", post("state=" + std::string(plus).replace(5, 1, "%2B")), 400,
       refusal("invalid state encoding")},
      {"bad JSON", post("state=" + formState("{\"s\":")), 400, refusal("invalid state format")},
      {"a JSON list", post("state=" + formState(R"(["echo"])")), 400, refusal("invalid state format")},
      {"port 65536", post("state=" + formState(R"({"port":65536})")), 400, refusal("invalid state format")},
      {"port -1", post("state=" + formState(R"({"port":-1})")), 400, refusal("invalid state format")},
      {"port \"80\"", post("state=" + formState(R"({"port":"80"})")), 400, refusal("invalid state format")},
      {"port 80.5", post("state=" + formState(R"({"port":80.5})")), 400, refusal("invalid state format")},
      {"nonce a number", post("state=" + formState(R"({"n":1})")), 400, refusal("invalid state format")},
      {"nested too deep", post("state=" + formState(R"({"x":)" + deep + "}")), 400,
       refusal("invalid state format")},
      {"keys N, S, P, no port",
       post("id_token=test:erin&code=c-1&state=" +
            formState(R"({"N":"nonce-2","S":"echo","P":"windows","x":[1],"n2":0})")),
       400, portMissing, "", sent("echo", Req::WINDOWS, "nonce-2", 0)},
      {"null values", post("state=" + formState(R"({"n":null,"s":"echo","p":null,"port":null})")), 400,
       AllOf(StartsWith("shared.auth.unauthenticated"), EndsWith(": Apple token not valid\n")), "",
       sent("echo", Req::UNKNOWN, "", 0, "", "")},
      {"state in body and query: the body's", post(kGood, "state=" + formState(R"({"s":"zerra","port":1})")),
       302, Eq(""), "http://127.0.0.1:8080/callback?service=echo&platform=LINUX&nonce=nonce-1",
       sent("echo", Req::LINUX, "nonce-1", 8080)},
      {"state in the query only", post("id_token=test:erin&code=c-1", "state=" + formState(kState)), 302,
       Eq(""), "http://127.0.0.1:8080/callback?service=echo&platform=LINUX&nonce=nonce-1",
       sent("echo", Req::LINUX, "nonce-1", 8080)},
      {"platform macos",
       post("id_token=test:erin&code=c-1&state=" + formState(R"({"n":"x","s":"echo","p":"macos","port":9})")),
       302, Eq(""), "http://127.0.0.1:9/callback?service=echo&platform=UNKNOWN&nonce=x",
       sent("echo", Req::UNKNOWN, "x", 9)},
      {"platforms android, mac_dmg", post("state=" + formState(R"({"s":"echo","p":"mac_dmg","port":65535})")),
       400, AllOf(StartsWith("shared.auth.unauthenticated"), EndsWith(": Apple token not valid\n")), "",
       sent("echo", Req::MAC_OS_DMG, "", 65535, "", "")},
      {"the call fails", post(kGood), 400, record, "", sent("echo", Req::LINUX, "nonce-1", 8080),
       iam_->FailWith("shared.test.refused", "scripted", {{"call", "apple"}})},
      {"a relative target", post(kGood), 302, Eq(""), "/apple/done",
       sent("echo", Req::LINUX, "nonce-1", 8080), IamStandin::Reply(relative)},
      {"non-ASCII bytes", post(kGood), 302, Eq(""), "https://example.org/caf%C3%A9?x=%C3%BC",
       sent("echo", Req::LINUX, "nonce-1", 8080), IamStandin::Reply(nonAscii)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.script) iam_->SetScript(Call::AppleRedirectUrl, *row.script);
    const uint64_t before = iam_->Calls(Call::AppleRedirectUrl);
    HttpResponse w;
    inst_->AppleRedirect(w, row.request);
    // Cleared right after the call, so that a script can't answer the rows that follow.
    iam_->ClearScript(Call::AppleRedirectUrl);

    EXPECT_EQ(w.Status, row.status);
    EXPECT_THAT(w.Body, row.body);
    if (row.status == 302) {
      EXPECT_EQ(header(w, "Location"), row.location);
    } else {
      EXPECT_EQ(header(w, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    }
    if (!row.call) {
      EXPECT_EQ(iam_->Calls(Call::AppleRedirectUrl), before);
      continue;
    }
    ASSERT_EQ(iam_->Calls(Call::AppleRedirectUrl), before + 1);
    auto got = iam_->LastRequest<Call::AppleRedirectUrl>();
    ASSERT_TRUE(got);
    // Protobuf messages have no equality operator; their debug texts are compared instead, which
    // also makes a mismatch readable.
    EXPECT_EQ(got->DebugString(), row.call->DebugString());
  }
}

// Pins how a target is resolved. A relative one replaces the last path segment, and "." and ".."
// are folded in the path but not in the query: "../x?a=b/../c" against "/a/b/c" gives
// "/a/x?a=b/../c". A target with a scheme or a host keeps even its "..", and one with a malformed
// escape goes out as given, without being joined to the path.
TEST(AppleRedirectTarget, MadeAbsoluteAgainstThePath) {
  struct {
    std::string path, target, want;
  } cases[] = {
      {"/apple/callback", "done", "/apple/done"},
      {"/a/b/c", "../x?a=b/../c", "/a/x?a=b/../c"},
      {"/a/b", "", "/a/"},
      {"", "x", "/x"},
      {"/a/b", "/abs/./y/", "/abs/y/"},
      {"/a/b", "///z", "/z"},
      {"/a/b", "//host/p/../q", "//host/p/../q"},
      {"/a/b", "myapp://done/../x", "myapp://done/../x"},
      {"/a/b", "a:b", "a:b"},
      {"/a/b", "bad%zz", "bad%zz"},
      {"/a/b", "caf\xc3\xa9", "/a/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    HttpResponse w;
    writeRedirect(w, {.Method = "POST", .Path = c.path}, c.target);
    EXPECT_EQ(w.Status, 302);
    EXPECT_EQ(header(w, "Location"), c.want) << c.path << " + " << c.target;
  }
}

}  // namespace
}  // namespace zerra::iamdriver
