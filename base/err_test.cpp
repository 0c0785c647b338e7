/*
 * Pins down how Err compares, wraps and finds records: sentinels match by node rather than text,
 * and records are shared by pointer through each wrap. The two record types exist so that a typed
 * search has something to tell apart.
 */
#include "base/err.h"

#include <gtest/gtest.h>

#include "base/printf.h"

namespace zerra {
namespace {

struct Rec : ErrorRecord {
  std::string code;
  std::string Text() const override { return "code=" + code; }
};
struct Other : ErrorRecord {
  std::string Text() const override { return "other"; }
};

TEST(Err, EmptyIsNoError) {
  Err e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Record());
  // Two empty errors match each other, but an empty one matches no real error.
  EXPECT_TRUE(e.Is(Err()));
  EXPECT_FALSE(e.Is(Err::New("x")));
}

TEST(Err, SentinelsMatchByIdentityNotText) {
  static const Err kNotFound = Err::New("not found");
  Err same_text = Err::New("not found");
  EXPECT_TRUE(kNotFound.Is(kNotFound));
  // Equal text still means a separate node, so the pointers differ.
  EXPECT_FALSE(same_text.Is(kNotFound));
  Err copy = kNotFound;
  EXPECT_TRUE(copy.Is(kNotFound));
  EXPECT_TRUE(Err::Wrap("ctx", copy).Is(kNotFound));
}

TEST(Err, RecordIsHeldByReferenceThroughWraps) {
  auto rec = std::make_shared<Rec>();
  rec->code = "a";
  Err e = Err::FromRecord(rec);
  Err wrapped = Errorf("while saving: %w", Errorf("inner: %w", e));
  ASSERT_EQ(wrapped.Record(), rec);
  EXPECT_EQ(wrapped.As<Rec>(), rec);
  // The record is found but is no Other, so the typed search ends with null.
  EXPECT_FALSE(wrapped.As<Other>());
  rec->code = "b";  // adoption changes the record in place
  EXPECT_EQ(e.Message(), "code=b");
  EXPECT_EQ(wrapped.Message(), "while saving: inner: code=a");  // text fixed when wrapped
  EXPECT_TRUE(wrapped.Is(e));
}

TEST(Err, TwoWrappedErrorsSearchedInOrder) {
  auto other = std::make_shared<Other>();
  auto rec = std::make_shared<Rec>();
  Err e = Err::Wrap("both", std::vector<Err>{Err::New("plain"), Err::FromRecord(other), Err::FromRecord(rec)});
  // The search passes the plain error, which has no record, and stops at the first record; As<Rec>
  // also passes Other because its cast fails.
  EXPECT_EQ(e.Record(), other);
  EXPECT_EQ(e.As<Rec>(), rec);
  EXPECT_EQ(e.Wrapped().size(), 3u);
}

}  // namespace
}  // namespace zerra
