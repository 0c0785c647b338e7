/*
 * Exercises the configuration loader on real files in temporary directories. The loader cases
 * write a file, load it into a Conf record, and then compare the record, the bytes on disk or the
 * error after calls such as Set, Save and Update. The round-trip and UnmarshalTest cases leave the
 * loader out and call the detail functions on text directly. An Err converts to true when it holds
 * an error, so ASSERT_FALSE around Set, Save or Update demands success, while a Result is true
 * when it holds a value.
 */
#include "modules/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/config/test_records.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testrec::Conf;

// The format is the argument `t` and is not derived from the file name, which is why "zerra.conf"
// can hold YAML.
Result<std::unique_ptr<Loader<Conf>>> Load(const std::vector<std::string>& dirs, FileType t = FileTypeYAML,
                                           const std::string& name = "zerra.conf") {
  return Init<Conf>(name, t, dirs);
}

TEST(LoaderInitTest, SearchOrder) {
  TempDir a, b;
  b.Write("zerra.conf", "mode: second\n");

  // Directory `a` is still empty, so the lookup has to move on to the second entry and report that
  // one as used.
  auto only_second = Load({a.path(), b.path()});
  ASSERT_TRUE(only_second) << only_second.error().Message();
  EXPECT_EQ((*only_second)->Get().Mode, "second");
  EXPECT_EQ((*only_second)->GetConfigPathUsed(), b.path());

  // Now both directories hold the file and only their order decides.
  a.Write("zerra.conf", "mode: first\n");
  auto both = Load({a.path(), b.path()});
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->Get().Mode, "first");
  EXPECT_EQ((*both)->GetConfigPathUsed(), a.path());

  // An unreadable entry (here a directory where the file should be) falls through.
  TempDir c;
  std::filesystem::create_directory(c.File("zerra.conf"));
  auto unreadable = Load({c.path(), b.path()});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ((*unreadable)->GetConfigPathUsed(), b.path());
}

TEST(LoaderInitTest, UnreadableForLackOfPermissionFallsThrough) {
  TempDir a, b;
  // Other users must be able to enter both directories, so that the first file's own mode is what
  // stops the read.
  ASSERT_EQ(::chmod(a.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(b.path().c_str(), 0755), 0);
  std::string first = a.Write("zerra.conf", "mode: first\n");
  b.Write("zerra.conf", "mode: second\n");
  ASSERT_EQ(::chmod(first.c_str(), 0600), 0);
  // Only root may give a file away. Owned by root with mode 0600, the first copy is closed to the
  // unprivileged reader.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(first.c_str(), 0, 0), 0);
  }
  // The result is passed out as a number: 1 means nothing was loaded, 2 that the wrong copy was
  // used, 0 that the search reached the second one.
  int rc = testing::RunUnprivileged([&] {
    auto l = Load({a.path(), b.path()});
    if (!l) return 1;
    return (*l)->Get().Mode == "second" && (*l)->GetConfigPathUsed() == b.path() ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LoaderInitTest, Errors) {
  TempDir d;
  // A list is valid YAML, but the top level must be a map, so this file serves as the YAML format
  // error.
  d.Write("zerra.conf", "- a\n- b\n");
  d.Write("bad.json", "{\"a\": ");
  d.Write("bad.toml", "a = \n");

  // The name is checked before the directories, and both before any file is opened. The type is
  // looked at only once a file has been read, so the row with type 3 needs an existing file; with
  // a missing one it would give "not found". A directory that does not exist ("nowhere") counts as
  // one without the file.
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    FileType type;
    Err want;
  } cases[] = {
      {"", {d.path()}, FileTypeYAML, ErrConfigFileNameEmpty},
      {"zerra.conf", {}, FileTypeYAML, ErrConfigFilePathEmpty},
      {"missing.conf", {d.path(), d.File("nowhere")}, FileTypeYAML, ErrConfigFileNotFound},
      {"zerra.conf", {d.path()}, static_cast<FileType>(3), ErrConfigFileTypeNotSupported},
      {"zerra.conf", {d.path()}, FileTypeYAML, ErrConfigFileFormatInvalid},
      {"bad.json", {d.path()}, FileTypeJSON, ErrConfigFileFormatInvalid},
      {"bad.toml", {d.path()}, FileTypeTOML, ErrConfigFileFormatInvalid},
  };
  for (const auto& c : cases) {
    auto l = Init<Conf>(c.name, c.type, c.dirs);
    ASSERT_FALSE(l) << c.name;
    // Is also matches a wrapped sentinel, which the format errors need since they carry the
    // parser's error as well.
    EXPECT_TRUE(l.error().Is(c.want)) << c.name << ": " << l.error().Message();
  }
}

TEST(LoaderInitTest, FormatErrorWrapsSentinelAndParserError) {
  TempDir d;
  d.Write("zerra.conf", "- a\n- b\n");
  auto l = Load({d.path()});
  ASSERT_FALSE(l);
  const Err& e = l.error();
  EXPECT_THAT(e.Message(), ::testing::StartsWith("config file format invalid: "));
  // The wrapped errors keep the order of the two %w in Unmarshal: the sentinel first, the parser's
  // error second. The message is the two texts joined by ": ".
  ASSERT_EQ(e.Wrapped().size(), 2u);
  EXPECT_EQ(e.Wrapped()[0], ErrConfigFileFormatInvalid);
  EXPECT_EQ(e.Message(), "config file format invalid: " + e.Wrapped()[1].Message());
  EXPECT_THAT(e.Wrapped()[1].Message(), ::testing::HasSubstr("sequence"));
}

// An empty document counts as an empty map and not as a format error, so whatever the record holds
// here comes from its declared defaults.
TEST(LoaderInitTest, EmptyYamlGivesOnlyDefaults) {
  TempDir d;
  d.Write("zerra.conf", "");
  auto l = Load({d.path()});
  ASSERT_TRUE(l) << l.error().Message();
  Conf c = (*l)->Get();
  EXPECT_EQ(c.Mode, "pro");
  EXPECT_EQ(c.Section, (testrec::Inner{7, "bee"}));
  // This optional section is present although the file does not mention it, unlike `Opt` of a list
  // item, which stays empty when left out (see SameRecordFromYamlJsonAndToml).
  ASSERT_TRUE(c.Maybe.has_value());
  EXPECT_EQ(*c.Maybe, (testrec::Inner{7, "bee"}));
  EXPECT_EQ(c.Hex, 31);
  EXPECT_EQ(c.Oct, 15);
  EXPECT_EQ(c.LeadingZero, 15);
  EXPECT_EQ(c.Bin, 5);
  EXPECT_EQ(c.Under, 1000);
  EXPECT_EQ(c.Port, 52762);
  EXPECT_EQ(c.Ratio, 0.5);
  EXPECT_TRUE(c.On);
  EXPECT_TRUE(c.Items.empty());
}

// The three files state the same data in their own syntax. In the TOML text `[items.opt]` belongs
// to the latest `[[items]]` entry, the one named "two", just as `opt` does in the other two.
TEST(LoaderInitTest, SameRecordFromYamlJsonAndToml) {
  TempDir d;
  d.Write("c.yaml",
          "mode: dev\nport: 1234\nratio: 2.5\non: false\ntags: [a, b]\nflags: {x: true}\n"
          "section: {a: 1, b: two}\nitems:\n  - name: one\n  - name: two\n    port: 8\n    opt: {a: 3}\n");
  d.Write(
      "c.json",
      R"({"mode": "dev", "port": 1234, "ratio": 2.5, "on": false, "tags": ["a", "b"], "flags": {"x": true},
              "section": {"a": 1, "b": "two"}, "items": [{"name": "one"}, {"name": "two", "port": 8, "opt": {"a": 3}}]})");
  d.Write("c.toml",
          "mode = 'dev'\nport = 1234\nratio = 2.5\non = false\ntags = ['a', 'b']\nflags = { x = true }\n"
          "[section]\na = 1\nb = 'two'\n[[items]]\nname = 'one'\n[[items]]\nname = 'two'\nport = 8\n"
          "[items.opt]\na = 3\n");
  auto y = Init<Conf>("c.yaml", FileTypeYAML, {d.path()});
  auto j = Init<Conf>("c.json", FileTypeJSON, {d.path()});
  auto t = Init<Conf>("c.toml", FileTypeTOML, {d.path()});
  ASSERT_TRUE(y) << y.error().Message();
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_TRUE(t) << t.error().Message();
  Conf c = (*y)->Get();
  EXPECT_EQ(c, (*j)->Get());
  EXPECT_EQ(c, (*t)->Get());
  // Values are checked one by one as well, since three equal records could still be equally wrong.
  EXPECT_EQ(c.Port, 1234);
  ASSERT_EQ(c.Items.size(), 2u);
  // Defaults also apply inside list elements: the first item names no port and gets 80, and `opt:
  // {a: 3}` on the second is completed to {3, "bee"}.
  EXPECT_EQ(c.Items[0].Port, 80);
  EXPECT_FALSE(c.Items[0].Opt.has_value());
  EXPECT_EQ(c.Items[1].Opt, (testrec::Inner{3, "bee"}));
}

// Save encodes the raw map and not the record. The comment and the quotes around 'y' are therefore
// lost and the keys come out sorted, while "zeta" survives and no default such as `ratio` is
// added.
TEST(LoaderSetTest, CreatesSectionAndSaveWritesOnlyRawDataSorted) {
  TempDir d;
  std::string file = d.Write("zerra.conf", "# comment\nzeta: 1\nmode: dev\nalpha: [x, 'y']\n");
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  ASSERT_FALSE((*l)->Set("api.grpc_c", ":52763"));
  ASSERT_FALSE((*l)->Set("port", 8080));
  EXPECT_EQ((*l)->Get().Port, 8080);
  ASSERT_FALSE((*l)->Save());
  EXPECT_EQ(ReadFile(file), "alpha:\n  - x\n  - y\napi:\n  grpc_c: :52763\nmode: dev\nport: 8080\nzeta: 1\n");
  // Reading the saved file must give the same record that the Set calls had built in memory.
  auto again = Load({d.path()});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(), (*l)->Get());
}

// "api:" with nothing after it parses as null. SetDeepValue turns that null into a map; left in
// place, it would fail like the text under "api" in the next test.
TEST(LoaderSetTest, NullSectionIsFilledLikeAMissingOne) {
  TempDir d;
  std::string file = d.Write("zerra.conf", "api:\nport: 1\n");
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  ASSERT_FALSE((*l)->Set("api.grpc_c", ":52763"));
  ASSERT_FALSE((*l)->Save());
  EXPECT_EQ(ReadFile(file), "api:\n  grpc_c: :52763\nport: 1\n");
}

TEST(LoaderSetTest, Failures) {
  TempDir d;
  std::string file = d.Write("zerra.conf", "api: text\nport: 1\n");
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  // Fails on the way down, before the raw data has been touched.
  auto e = (*l)->Set("api.grpc_c", ":1");
  EXPECT_EQ(e.Message(), "cannot traverse key 'api': value is not a map");

  // A value the record cannot take leaves record and raw data as they were.
  e = (*l)->Set("port", "not-a-number");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::StartsWith("failed to sync model after set: "));
  EXPECT_EQ((*l)->Get().Port, 1);
  // The record alone would not show a leftover "not-a-number" in the raw data; writing it out
  // does.
  ASSERT_FALSE((*l)->Save());
  EXPECT_EQ(ReadFile(file), "api: text\nport: 1\n");
}

// Each file is checked in two ways: parsed again, to show that the values and their types survive,
// and then byte by byte, to fix the layout.
TEST(LoaderSaveTest, EncodesEachFormatSortedAndReadsBack) {
  TempDir d;
  // Only the JSON file has a null, since TOML has no way to write one.
  d.Write("c.json", R"({"b": {"y": 1, "x": [1, 2.5, "t"]}, "a": null, "mode": "dev"})");
  d.Write("c.toml", "mode = 'dev'\n[b]\ny = 1\nx = [1, 2.5, 't']\n");
  for (auto [name, type] : {std::pair{"c.json", FileTypeJSON}, std::pair{"c.toml", FileTypeTOML}}) {
    auto l = Init<Conf>(name, type, {d.path()});
    ASSERT_TRUE(l) << l.error().Message();
    // Adds to a section that already exists; its other keys "x" and "y" must stay.
    ASSERT_FALSE((*l)->Set("b.z", true));
    ASSERT_FALSE((*l)->Save()) << name;
    std::string text = ReadFile(d.File(name));
    auto raw = detail::Unmarshal(text, type);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ((*raw)["b"].AsMap().at("z"), Value(true));
    EXPECT_EQ((*raw)["b"].AsMap().at("x"), Value(List{1, 2.5, "t"}));
  }
  EXPECT_EQ(ReadFile(d.File("c.json")),
            "{\n  \"a\": null,\n  \"b\": {\n    \"x\": [\n      1,\n      2.5,\n      \"t\"\n    ],\n"
            "    \"y\": 1,\n    \"z\": true\n  },\n  \"mode\": \"dev\"\n}\n");
  // "mode" stands before "b" despite the sorting: in TOML a key written after the header `[b]`
  // would belong to that table.
  EXPECT_EQ(ReadFile(d.File("c.toml")), "mode = 'dev'\n\n[b]\nx = [ 1, 2.5, 't' ]\ny = 1\nz = true\n");
}

// Every awkward key and text, in every position, reads back as written in all three formats.
TEST(LoaderSaveTest, GeneratedRoundTripOverTheThreeFormats) {
  // The pieces include document markers, comment and quote signs, line ends, control characters,
  // and texts such as "true", "1" and "null" that would change type if YAML wrote them bare.
  // "\x01" and "ctl" are separate literals because a hex escape takes in every hex digit that
  // follows, and "c" is one.
  const std::string pieces[] = {"plain",
                                "with space",
                                "quo'te",
                                "dq\"uote",
                                "tab\there",
                                "new\nline",
                                "cr\r",
                                "back\\slash",
                                "---",
                                "--- x",
                                "---dash",
                                "...",
                                "#hash",
                                "a.b",
                                "=eq",
                                "\xc3\xbcn\xc3\xaf",
                                "",
                                "-",
                                "true",
                                "1",
                                "null",
                                "~",
                                ": colon",
                                "- item",
                                "[x]",
                                "{y}",
                                "&a",
                                "*b",
                                "!t",
                                "%p",
                                "@",
                                "`",
                                "\nlead",
                                "trail\n",
                                "  pad  ",
                                "\n",
                                "'''",
                                "\"\"\"",
                                "\x01"
                                "ctl",
                                "\x7f",
                                "a\r\nb",
                                "? q"};
  Map raw, nested;
  List texts;
  for (const auto& p : pieces) {
    // Each piece serves as a top-level key with itself as value, as a list element, and as a key
    // on two nested levels. The names "nested", "texts" and "tables" are not among the pieces, so
    // they overwrite none of them.
    raw[p] = Value(p);
    texts.push_back(Value(p));
    nested[p] = Map{{p, Value(int64_t{1})}};
  }
  raw["nested"] = nested;
  raw["texts"] = Value(texts);
  // A list of maps, which TOML can write as tables, with a quote and a line end as keys and an
  // empty map as the last element.
  raw["tables"] = List{Map{{"'", Value("'")}, {"\n", Value(2.5)}}, Map{}};
  for (FileType type : {FileTypeYAML, FileTypeJSON, FileTypeTOML}) {
    auto text = detail::Marshal(raw, type);
    ASSERT_TRUE(text) << String(type) << ": " << text.error().Message();
    auto back = detail::Unmarshal(*text, type);
    ASSERT_TRUE(back) << String(type) << ": " << back.error().Message() << "\n" << *text;
    // Goes key by key first so that a failure names the piece at fault; the comparison after the
    // loop covers the nested maps and lists.
    for (const auto& p : pieces)
      EXPECT_EQ((*back)[p], Value(p)) << String(type) << " key " << ::testing::PrintToString(p);
    EXPECT_TRUE(*back == raw) << String(type) << ":\n" << *text;
  }
}

TEST(LoaderSaveTest, NullCannotBeWrittenAsToml) {
  TempDir d;
  d.Write("c.toml", "mode = 'dev'\n");
  auto l = Init<Conf>("c.toml", FileTypeTOML, {d.path()});
  ASSERT_TRUE(l);
  // Set accepts the null, since the raw map can hold one; only the TOML encoder refuses it.
  ASSERT_FALSE((*l)->Set("x", nullptr));
  auto e = (*l)->Save();
  EXPECT_THAT(e.Message(), ::testing::StartsWith("failed to marshal config: "));
  // Save returns on the encoding error before it opens the file, so the old contents remain.
  EXPECT_EQ(ReadFile(d.File("c.toml")), "mode = 'dev'\n");
}

TEST(LoaderSaveTest, FailedWriteKeepsFileAndNamesPath) {
  TempDir d;
  // The unprivileged writer must be able to enter the directory and reach the file, because the
  // expected error is about opening that file.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  const std::string content = "mode: dev\n";
  std::string file = d.Write("zerra.conf", content);
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  // Makes the raw data differ from the file, so that unchanged bytes at the end prove that nothing
  // was written.
  ASSERT_FALSE((*l)->Set("mode", "pro"));
  // Read-only for the writer: the file belongs to root, the writer is "nobody".
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  }
  int rc = testing::RunUnprivileged([&] {
    auto e = (*l)->Save();
    // The expected text has two layers: the prefix with the path from WriteConfigFile, then the
    // cause, which names the failed open. The outcome leaves the lambda as 0 or 1.
    return e.Message().starts_with("failed to write config file to " + file + ": open " + file) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(file), content);
}

TEST(LoaderSaveTest, NewFileIsPrivate) {
  TempDir d;
  std::string file = d.Write("zerra.conf", "mode: dev\n");
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  // With the file gone, Save has to create it, and the mode passed by WriteConfigFile takes
  // effect.
  std::filesystem::remove(file);
  ASSERT_FALSE((*l)->Save());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoaderUpdateTest, RereadsAndKeepsStateOnFailure) {
  TempDir d;
  std::string file = d.Write("zerra.conf", "mode: dev\n");
  auto l = Load({d.path()});
  ASSERT_TRUE(l);
  // Stored in memory only. Update replaces the raw data with what the file holds, so the port
  // falls back to its default of 52762.
  ASSERT_FALSE((*l)->Set("port", 1));
  d.Write("zerra.conf", "mode: changed\n");
  ASSERT_FALSE((*l)->Update());
  EXPECT_EQ((*l)->Get().Mode, "changed");
  EXPECT_EQ((*l)->Get().Port, 52762) << "unsaved Set is lost";

  // An unclosed list fails in the parser. Update loads into a separate object first and moves it
  // in only on success, so the earlier record stays.
  d.Write("zerra.conf", "[");
  EXPECT_TRUE((*l)->Update().Is(ErrConfigFileFormatInvalid));
  EXPECT_EQ((*l)->Get().Mode, "changed");
}

// Bad bytes once read back as other texts (some kept, some replaced).
TEST(UnmarshalTest, YAMLMustBeUTF8) {
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that the closing
  // quote cuts short. The second text has whole two-byte characters in key and value and must
  // pass.
  auto bad = detail::Unmarshal("\xfft: y\xff\nk: \"\xc3\"\n", FileTypeYAML);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "config file format invalid: yaml: the text is not valid UTF-8");
  EXPECT_TRUE(detail::Unmarshal("caf\xc3\xa9: th\xc3\xa9\n", FileTypeYAML));
}

// A character outside ASCII where TOML expects a key, a value or white space once
// sent the parser into undefined behaviour; the parser now only ever reads ASCII.
TEST(UnmarshalTest, TOMLTakesNonASCIIOnlyInStringsAndComments) {
  // The literal is split because "07" would otherwise be read as part of the hex escape before it.
  // The two bytes \xc9\xa4 form one valid character, so the refusal is about its place and not its
  // encoding.
  auto bad = detail::Unmarshal(
      "ratio2\xc9\xa4"
      "07:3:\x01\x02Z\n",
      FileTypeTOML);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      "config file format invalid: toml: line 1: characters outside ASCII belong in strings and comments");
  // The rows with quotes have one where the parser is not reading a string, so the character after
  // it must not count as quoted. They check only that parsing fails. The zero bytes are added as a
  // std::string because a plain literal would end at the first of them.
  struct Refused {
    std::string name, text, message;  // message empty: the parser's own
  } refused[] = {
      {"in a key", "a = 1\nb\xc9\xa4 = 2\n", "toml: line 2: characters outside ASCII belong in strings and comments"},
      {"in a number", "a = 1\xc9\xa4\n", "toml: line 1: characters outside ASCII belong in strings and comments"},
      // Quotes where the parser reads no string.
      {"a quote inside a bare value", "a = 808(0ta\"\"\"io\xc9\xa4x = 0.5\n", ""},
      {"a quote after a second \"=\"", "port = 3080=\"\"\"$=!\xd0\x9a\n", ""},
      {"a quote after a number", "t = 808[\"a2\xc9\xa4" "07] " + std::string(7, '\0') + "00Z\n", ""},
      {"an escape of a character outside ASCII", "m = \"\"\"a\\\xc2\xa0\"\"\"\n",
       "toml: line 1: an escape sequence must be ASCII"},
      {"bytes that are no UTF-8", "a = \"\xff\"\n", "toml: the text is not valid UTF-8"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = detail::Unmarshal(r.text, FileTypeTOML);
    ASSERT_FALSE(got);
    if (!r.message.empty()) EXPECT_EQ(got.error().Message(), "config file format invalid: " + r.message);
  }

  // An empty `want` means that parsing is enough, as for the inline table, whose value is a map
  // and not text. A backslash at a line end drops the line break and the blanks after it, giving
  // "a" directly followed by the character. Of five closing quotes the last three end the string
  // and the first two belong to it. Quotes inside a comment open nothing.
  struct Read {
    std::string name, text, key, want;
  } read[] = {
      {"a basic string", "s = \"\xc3\xa9t\xc3\xa9 \\\" \xc9\xa4\" # caf\xc3\xa9\n", "s", "\xc3\xa9t\xc3\xa9 \" \xc9\xa4"},
      {"a quoted key", "\"\xc9\xa4\" = 'x'\n", "\xc9\xa4", "x"},
      {"inside an inline table", "t = {a = 1, b = \"\xd0\x9a\"}\n", "t", ""},
      {"beyond the basic plane", "s = \"\xf0\x9f\x98\x80\"\n", "s", "\xf0\x9f\x98\x80"},
      {"a literal string", "s = 'C:\\x\"\xc9\xa4'\n", "s", "C:\\x\"\xc9\xa4"},
      {"a multi-line string", "s = \"\"\"\n\xc9\xa4\"\"\"\n", "s", "\xc9\xa4"},
      {"after a line-ending backslash", "s = \"\"\"a\\\n   \xc9\xa4\"\"\"\n", "s", "a\xc9\xa4"},
      {"quotes closing a multi-line string", "s = \"\"\"\xc9\xa4\"\"\"\"\"\n", "s", "\xc9\xa4\"\""},
      {"a multi-line literal string", "s = '''\xc9\xa4\n'''\n", "s", "\xc9\xa4\n"},
      {"quotes closing a multi-line literal", "s = '''\\ \xc9\xa4'''''\n", "s", "\\ \xc9\xa4''"},
      {"a byte-order mark and a comment", "\xef\xbb\xbf# \xc9\xa4 '\"\ns = 'x'\n", "s", "x"},
  };
  for (const Read& r : read) {
    SCOPED_TRACE(r.name);
    auto got = detail::Unmarshal(r.text, FileTypeTOML);
    // On failure this leaves the test, so the lookup below runs only on parsed data.
    ASSERT_TRUE(got) << got.error().Message();
    if (!r.want.empty()) EXPECT_EQ(got->at(r.key).AsText(), r.want);
  }
}

}  // namespace
}  // namespace zerra::config
