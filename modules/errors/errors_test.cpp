/*
 * Checks the text and JSON forms of error records and how an Instance makes, adopts and routes
 * them. Most Instance tests install log functions from a Recorder, trigger a record and compare
 * the recorded lines, so they see both which rule was chosen and whether a stack followed. The
 * remaining ones look at the record itself through Rec.
 */
#include "modules/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/printf.h"

namespace zerra::errors {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Null when `e` holds no record, so tests that dereference the result at once rely on a record
// being there.
std::shared_ptr<Error> Rec(const Err& e) {
  return e.As<Error>();
}

// The trace comes before the reason, both plain strings: swapping them compiles and gives a wrong
// record.
Error Make(std::string code, std::map<std::string, std::string> meta, std::vector<std::string> chain,
           std::string trace, std::string reason) {
  Error e;
  e.Code = std::move(code);
  e.Meta = std::move(meta);
  e.Chain = std::move(chain);
  e.TraceID = std::move(trace);
  e.Reason = std::move(reason);
  return e;
}

// Routing records every call as "<rule>:<text>" ("<rule>-stack" for stacks).
struct Recorder {
  // The log functions below keep a pointer to this Recorder, so it must stay in place for as long
  // as the instance may log.
  std::vector<std::string> lines;
  LogFunc Err(std::string rule) {
    return LogFunc([this, rule](std::string_view text) { lines.push_back(rule + ":" + std::string(text)); });
  }
  // Drops the stack text, which differs between builds, and records only that a stack was asked
  // for. With no log level bound, Enabled() is true and the stack is always captured.
  LogFunc Stack(std::string rule) {
    return LogFunc([this, rule](std::string_view) { lines.push_back(rule + "-stack"); });
  }
};

TEST(Error, TextForm) {
  struct Case {
    Error e;
    std::string want;
  };
  // The second case gives its meta as b, a and expects a, b: the map sorts the keys. Each of the
  // others leaves out some parts to show that their brackets and separators vanish too, except the
  // last, which has them all.
  const Case cases[] = {
      {Make("shared.resource.not_found", {}, {}, "", ""), "shared.resource.not_found"},
      {Make("c", {{"b", "2"}, {"a", "1"}}, {}, "", ""), "c {a=1,b=2}"},
      {Make("c", {}, {"x", "zerra"}, "", ""), "c [x>zerra]"},
      {Make("c", {}, {}, "T", "why"), "c trace=T: why"},
      {Make("shared.request.param_invalid", {{"field", "scope"}}, {"zerra"}, "T", "invalid scope"),
       "shared.request.param_invalid {field=scope} [zerra] trace=T: invalid scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Text(), c.want);
  EXPECT_EQ(cases[2].e.Origin(), "x");
  EXPECT_EQ(cases[0].e.Origin(), "");
}

TEST(Error, JSONForm) {
  EXPECT_EQ(Make("c", {}, {}, "", "").Marshal(), R"({"code":"c","chain":null,"trace_id":""})");
  Error full = Make("zerra.node.not_found", {{"z", "<&>"}, {"id", "n1"}}, {"iam", "zerra"}, "T", "gone");
  EXPECT_EQ(full.Marshal(),
            R"({"code":"zerra.node.not_found","meta":{"id":"n1","z":"\u003c\u0026\u003e"},"reason":"gone",)"
            R"("chain":["iam","zerra"],"trace_id":"T"})");

  // The input has another member order and an unknown member. Comparing the marshalled forms then
  // checks all five fields in one step.
  Error back;
  ASSERT_FALSE(back.UnmarshalJSON(R"({"extra":[1],"trace_id":"T","chain":["iam","zerra"],"reason":"gone",)"
                                  R"("meta":{"id":"n1","z":"<&>"},"code":"zerra.node.not_found"})"));
  EXPECT_EQ(back.Marshal(), full.Marshal());
  // A true Err is a failure. The code must be a string and the chain a list; neither is converted.
  EXPECT_TRUE(back.UnmarshalJSON(R"({"code":7})"));
  EXPECT_TRUE(back.UnmarshalJSON(R"({"chain":"zerra"})"));
}

TEST(Instance, NewStampsServiceAndTrace) {
  Recorder r;
  auto inst = Register("zerra");
  inst->SetDefaultLogger(r.Err("d"), r.Stack("d"));
  Err a = inst->New("zerra.link.not_found");
  // Options run from left to right, so the second reason overwrites the first.
  Err b = inst->New("zerra.link.not_found", WithReason("first"), WithMeta("id", "l1"), WithReason("second"));
  EXPECT_THAT(Rec(a)->Chain, ElementsAre("zerra"));
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(Rec(a)->TraceID.size(), 36u);
  EXPECT_NE(Rec(a)->TraceID, Rec(b)->TraceID);
  EXPECT_EQ(Rec(b)->Reason, "second");
  EXPECT_EQ(Rec(b)->Meta.at("id"), "l1");
  // An option may set the trace identifier, even to nothing.
  Err c = inst->New("", [](Error& e) { e.TraceID = ""; });
  EXPECT_EQ(Rec(c)->TraceID, "");
  EXPECT_EQ(Rec(c)->Code, "");
  // The last record has neither code nor trace, so its text is just " [zerra]", with the leading
  // space of the chain part.
  EXPECT_THAT(r.lines, ElementsAre("d:" + a.Message(), "d-stack", "d:" + b.Message(), "d-stack", "d: [zerra]",
                                   "d-stack"));
  EXPECT_EQ(inst->Service(), "zerra");
}

TEST(Instance, FromErrorAdoptsInPlace) {
  Recorder r;
  auto inst = Register("zerra");
  inst->SetDefaultLogger(r.Err("d"), r.Stack("d"));

  // No error goes in and none comes out, and nothing may be logged for it.
  EXPECT_FALSE(inst->FromError(Err()));
  EXPECT_TRUE(r.lines.empty());

  // Code and trace are empty so that adoption has to fill both, while the chain already names
  // another service.
  auto foreign = std::make_shared<Error>(Make("", {}, {"iam"}, "", "down"));
  Err wrapped = Errorf("calling iam: %w", Err::FromRecord(foreign));
  Err adopted = inst->FromError(wrapped);
  EXPECT_EQ(Rec(adopted), foreign);  // the very record, changed in place
  EXPECT_EQ(foreign->Code, "shared.system.internal");
  EXPECT_THAT(foreign->Chain, ElementsAre("iam", "zerra"));
  EXPECT_EQ(foreign->TraceID.size(), 36u);
  EXPECT_EQ(adopted.Message(), foreign->Text());  // the wrapping text is dropped

  std::string trace = foreign->TraceID;
  inst->FromError(adopted);  // already ends with zerra
  EXPECT_THAT(foreign->Chain, ElementsAre("iam", "zerra"));
  EXPECT_EQ(foreign->TraceID, trace);
  // Both lines can be compared with the final text because the second adoption changed nothing in
  // the record.
  EXPECT_THAT(r.lines, ElementsAre("d:" + foreign->Text(), "d:" + foreign->Text()));  // adopted: no stack

  // A plain error has no record to adopt, so a new one is made, and that one is logged with a
  // stack.
  Err plain = inst->FromError(Err::New("disk full"));
  EXPECT_EQ(Rec(plain)->Code, "shared.system.internal");
  EXPECT_EQ(Rec(plain)->Reason, "disk full");
  EXPECT_EQ(r.lines.back(), "d-stack");
}

TEST(Instance, FromErrorString) {
  auto inst = Register("zerra");
  struct Case {
    std::string text;
    bool adopted;
    std::string code;
    std::vector<std::string> chain;
  };
  // Adoption needs a JSON object with a code, chain or trace that is not null, and members of the
  // right types. An empty code still counts as present and is replaced, a null one does not count.
  // The code 404 passes the first test but fails to decode, so that text becomes the reason.
  const Case cases[] = {
      {R"(   {"code":"shared.auth.mfa.needed","chain":["iam"],"trace_id":"T"})",
       true,
       "shared.auth.mfa.needed",
       {"iam", "zerra"}},
      {R"({"trace_id":"T"})", true, "shared.system.internal", {"zerra"}},
      {R"({"code":"","trace_id":"T"})", true, "shared.system.internal", {"zerra"}},
      {R"({"reason":"no code, chain or trace"})", false, "shared.system.internal", {"zerra"}},
      {R"({"code":null})", false, "shared.system.internal", {"zerra"}},
      {R"({"code":404,"trace_id":"T"})", false, "shared.system.internal", {"zerra"}},
      {R"(["code"])", false, "shared.system.internal", {"zerra"}},
      {"{not json", false, "shared.system.internal", {"zerra"}},
      {"connection refused", false, "shared.system.internal", {"zerra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rec = Rec(inst->FromErrorString(c.text));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Chain, c.chain);
    if (c.adopted) {
      EXPECT_EQ(rec->TraceID, "T");
      EXPECT_EQ(rec->Reason, "");
    } else {
      EXPECT_EQ(rec->Reason, c.text);  // the whole text, untrimmed
      EXPECT_EQ(rec->TraceID.size(), 36u);
    }
  }
}

TEST(Instance, Routing) {
  Recorder r;
  auto inst = Register("zerra");
  // The prefixes overlap on purpose: "shared.auth.mfa.needed" matches both wildcards and the exact
  // rule, which must win.
  inst->SetDefaultLogger(r.Err("default"), {})
      .SetLogger("shared.*", r.Err("shared"), {})
      .SetLogger("shared.auth.*", r.Err("auth"), r.Stack("auth"))
      .SetLogger("shared.auth.mfa.needed", r.Err("exact"), {});
  struct Case {
    std::string code, rule;
  };
  // The text carries a code, so it is adopted and logs one line without a stack. The part before
  // the first ':' is the rule's name.
  auto route = [&](const std::string& code) {
    r.lines.clear();
    inst->FromErrorString(R"({"code":")" + code + R"(","trace_id":"T"})");
    return r.lines.empty() ? std::string("none") : r.lines[0].substr(0, r.lines[0].find(':'));
  };
  EXPECT_EQ(route("shared.auth.unauthenticated"), "auth");
  EXPECT_EQ(route("shared.request.param_invalid"), "shared");
  EXPECT_EQ(route("shared.auth.mfa.needed"), "exact");
  EXPECT_EQ(route("zerra.node.not_found"), "default");
  // The empty prefix beats the default loggers but, being the shortest, loses to "shared.".
  inst->SetLogger("*", r.Err("star"), {});
  EXPECT_EQ(route("zerra.node.not_found"), "star");
  EXPECT_EQ(route("shared.request.param_invalid"), "shared");
  inst->SetLogger("shared.*", r.Err("shared2"), {});  // replaced in place
  EXPECT_EQ(route("shared.request.param_invalid"), "shared2");
  inst->SetLogger("shared.auth.mfa.needed", r.Err("exact2"), {});
  EXPECT_EQ(route("shared.auth.mfa.needed"), "exact2");

  // Stacks follow new records only.
  r.lines.clear();
  inst->New("shared.auth.unauthenticated");
  // The inner New logs a text and a stack, the adoption one text more: with the two lines of the
  // call before, that makes five.
  inst->FromError(inst->New("shared.auth.permission_denied"));
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[1], "auth-stack");
  EXPECT_EQ(r.lines[3], "auth-stack");
  EXPECT_THAT(r.lines[4], HasSubstr("auth:shared.auth.permission_denied"));

  // Without rules and defaults nothing is logged.
  r.lines.clear();
  Register("qv.drivers.tarnel.iam")->New("shared.system.internal");
  EXPECT_TRUE(r.lines.empty());
}

TEST(Instance, LogFunctionMayMakeRecords) {
  auto inst = Register("zerra");
  std::vector<std::string> seen;
  // Captures `inst` by reference. A copy of the shared_ptr would be stored inside the very
  // instance it points to and keep it alive for good.
  inst->SetLogger("outer", LogFunc([&](std::string_view text) {
                    seen.emplace_back(text);
                    inst->New("inner");
                  }),
                  {});
  inst->SetLogger("inner", LogFunc([&](std::string_view text) { seen.emplace_back(text); }), {});
  // The "outer" function makes the "inner" record while its own call is still running, so resolve
  // is entered a second time. This works because no lock is held while log functions run.
  inst->New("outer", WithReason("x"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1], HasSubstr("inner [zerra]"));
}

// Meta, reason, chain and trace may come from a caller or a remote server: a line
// break in them must not start a forged log line. The record itself keeps them.
TEST(Instance, LoggedTextKeepsOutsideTextsOnOneLine) {
  Recorder r;
  auto inst = Register("zerra");
  inst->SetDefaultLogger(r.Err("d"), {});
  // Fixes the trace, which would otherwise be random, so that the whole logged line can be
  // compared.
  auto trace = [](Error& e) { e.TraceID = "T"; };
  struct Case {
    std::function<Err()> make;
    std::string logged;
  };
  // The doubled backslashes in the expected lines stand for a visible backslash. In the JSON case
  // the parser turns \n into a real line break first, and the log has to escape it again.
  const Case cases[] = {
      {[&] { return inst->New("zerra.node.not_found", WithMeta("id", "n1\n[ERROR]: forged"), trace); },
       "d:zerra.node.not_found {id=n1\\n[ERROR]: forged} [zerra] trace=T"},
      {[&] { return inst->New("c", WithMeta("k\r", "v\t\x1b[31m"), WithReason("a\nb"), trace); },
       "d:c {k\\r=v\\t\\x1b[31m} [zerra] trace=T: a\\nb"},
      {[&] {
         return inst->FromErrorString(
             R"({"code":"c\n","meta":{"id":"x\ny"},"chain":["iam\n"],"trace_id":"T\r","reason":"r\n"})");
       },
       "d:c\\n {id=x\\ny} [iam\\n>zerra] trace=T\\r: r\\n"},
      {[&] {
         return inst->FromError(Err::FromRecord(std::make_shared<Error>(Make("c", {}, {}, "T", "\x7f"))));
       },
       "d:c [zerra] trace=T: \\x7f"},
  };
  for (const auto& c : cases) {
    r.lines.clear();
    Err e = c.make();
    // Exactly one line each: the stack function is absent, so new records add none either.
    EXPECT_THAT(r.lines, ElementsAre(c.logged));
  }
  Err kept = inst->New("c", WithMeta("id", "a\nb"));
  EXPECT_EQ(Rec(kept)->Meta.at("id"), "a\nb");  // answers carry it as given
}

TEST(Errors, CodeOfAndIs) {
  auto inst = Register("zerra");
  Err rec = inst->New("zerra.node.not_found");
  Err wrapped = Errorf("load: %w", rec);
  // The code is found through the wrapping error, not only on the outermost one.
  EXPECT_EQ(CodeOf(wrapped), "zerra.node.not_found");
  EXPECT_TRUE(Is(wrapped, "zerra.node.not_found"));
  EXPECT_FALSE(Is(wrapped, ""));
  // Asking for the empty code matches errors that hold no record, and also no error at all.
  EXPECT_TRUE(Is(Err::New("plain"), ""));
  EXPECT_TRUE(Is(Err(), ""));
  EXPECT_EQ(CodeOf(Err::New("plain")), "");
}

}  // namespace
}  // namespace zerra::errors
