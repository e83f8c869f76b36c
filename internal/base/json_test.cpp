/*
 * Checks the JSON layer through sample records: decoding with key matching and error paths,
 * parsing with its nesting limit, and encoding with key order and omission. Limits takes part
 * through member functions, Folder through free functions, and Config nests both beside plain
 * fields, so one DecodeText call passes through most decoders. An Error is true when something
 * failed, so ASSERT_FALSE around Get or CheckDepth expects success, while a Result is true when it
 * holds a value.
 */
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include "internal/base/timeutil.hpp"

namespace tarnel::json {
namespace {

struct Limits {
  int64_t MaxUploadBytes = 0;
  bool Paused = false;

  // A value that is neither object nor null fails in the first Get with "want an object", which is
  // how "limits":[] gets its message.
  static Result<Limits> FromJson(const Value& v) {
    Limits l;
    if (Error e = Get(v, "max_upload_bytes", l.MaxUploadBytes)) return Fail(e);
    if (Error e = Get(v, "paused", l.Paused)) return Fail(e);
    return l;
  }
  // Both fields are dropped at their defaults, so Limits{} is written as {}.
  Ordered ToJson() const {
    Ordered o = Ordered::object();
    PutOmitEmpty(o, "max_upload_bytes", MaxUploadBytes);
    PutOmitEmpty(o, "paused", Paused);
    return o;
  }
};

}  // namespace
}  // namespace tarnel::json

// A record that takes part through free functions in its own namespace.
namespace tarnel::jsontest {
struct Folder {
  std::string UUID;
  // Unset and 0 are different states: PutOmitEmpty leaves out the first and writes the second.
  std::optional<int> KeepDays;
};
// Found through the namespace of Folder, so it has to stay in jsontest. It fills f in place; if
// keep_days fails, UUID has already been set.
Error FromJson(const json::Value& v, Folder& f) {
  if (Error e = json::Get(v, "uuid", f.UUID)) return e;
  return json::Get(v, "keep_days", f.KeepDays);
}
json::Ordered ToJson(const Folder& f) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "uuid", f.UUID);
  json::PutOmitEmpty(o, "keep_days", f.KeepDays);
  return o;
}
}  // namespace tarnel::jsontest

namespace tarnel::json {
namespace {

// Has a field for each kind of decoder under test: text, unsigned and floating numbers,
// containers, an optional, records of both styles, a time and a raw value.
struct Config {
  std::string Name;
  uint32_t Port = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  std::optional<bool> Flag;
  Limits Lim;
  std::vector<jsontest::Folder> Folders;
  SysTime At{};
  Value Extra;

  static Result<Config> FromJson(const Value& v) {
    Config c;
    // The braced list runs all the Get calls, left to right, before the loop starts. The loop then
    // returns the first error in that order.
    for (Error e :
         {Get(v, "name", c.Name), Get(v, "port", c.Port), Get(v, "ratio", c.Ratio), Get(v, "tags", c.Tags),
          Get(v, "counts", c.Counts), Get(v, "flag", c.Flag), Get(v, "limits", c.Lim),
          Get(v, "folders", c.Folders), Get(v, "at", c.At), Get(v, "extra", c.Extra)}) {
      if (e) return Fail(e);
    }
    return c;
  }
};

TEST(JsonDecode, CaseInsensitiveKeysUnknownIgnored) {
  auto c = DecodeText<Config>(R"({"NAME":"a","Port":631,"ratio":0.5,"tags":["x","y"],"counts":{"b":2,"a":1},
      "flag":false,"LIMITS":{"Max_Upload_Bytes":1048576,"paused":true},"folders":[{"uuid":"u1","keep_days":7},{"uuid":"u2"}],
      "at":"2026-12-15T08:01:47.5Z","extra":{"k":[1,"two"]},"unknown":{"deep":[1,2,3]}})");
  ASSERT_TRUE(c) << c.error().Text();
  // The document spells this key "NAME"; "Port", "LIMITS" and "Max_Upload_Bytes" likewise match
  // only through the case-insensitive fallback.
  EXPECT_EQ(c->Name, "a");
  EXPECT_EQ(c->Port, 631u);
  EXPECT_EQ(c->Ratio, 0.5);
  EXPECT_EQ(c->Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->Counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // A false that was given must stay distinct from a missing flag, which would leave the optional
  // unset.
  EXPECT_EQ(c->Flag, std::optional<bool>(false));
  EXPECT_EQ(c->Lim.MaxUploadBytes, 1048576);
  EXPECT_TRUE(c->Lim.Paused);
  ASSERT_EQ(c->Folders.size(), 2u);
  EXPECT_EQ(c->Folders[0].KeepDays, std::optional<int>(7));
  EXPECT_EQ(c->Folders[1].KeepDays, std::nullopt);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(c->At), "2026-12-15T08:01:47.5Z");
  EXPECT_EQ(DumpCompact(c->Extra), R"({"k":[1,"two"]})");
}

TEST(JsonDecode, ExactKeyWinsOverFoldedOne) {
  // "Name" also sorts before "name", so a case-insensitive scan alone would return "folded".
  auto v = Parse(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(v);
  std::string name;
  ASSERT_FALSE(Get(*v, "name", name));
  EXPECT_EQ(name, "exact");
}

TEST(JsonDecode, NullAndMissingLeaveEmpty) {
  auto c = DecodeText<Config>(R"({"name":null,"port":null,"tags":null,"counts":null,"flag":null,"limits":null,
      "folders":null,"at":null})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Name, "");
  EXPECT_EQ(c->Port, 0u);
  EXPECT_TRUE(c->Tags.empty());
  // Tests that the optional is unset, not that it holds false.
  EXPECT_FALSE(c->Flag);
  EXPECT_TRUE(timeutil::IsZero(c->At));
  EXPECT_TRUE(DecodeText<Config>("{}"));
  // A null document returns from Decode before FromJson is called and leaves a default Config.
  EXPECT_TRUE(DecodeText<Config>("null"));
  // Null empties a container that held something.
  std::vector<int> held{1, 2};
  ASSERT_FALSE(Get(Value::parse(R"({"x":null})"), "x", held));
  EXPECT_TRUE(held.empty());
}

TEST(JsonDecode, WrongTypesFailWithPath) {
  // Each message shows the full path and the reason. 4294967296 is one more than a uint32_t holds,
  // and -1 fails on range instead of type. In "folders[1].keep_days" the field, the index and the
  // key were added by three separate PrefixError calls. The last case fails at the top, so it has
  // no path.
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"name":5})", R"(json: "name": want a string, got a number)"},
      {R"({"port":"631"})", R"(json: "port": want a whole number, got a string)"},
      {R"({"port":1.5})", R"(json: "port": want a whole number, got a number)"},
      {R"({"port":-1})", R"(json: "port": number -1 out of range)"},
      {R"({"port":4294967296})", R"(json: "port": number 4294967296 out of range)"},
      {R"({"ratio":"x"})", R"(json: "ratio": want a number, got a string)"},
      {R"({"tags":"x"})", R"(json: "tags": want an array, got a string)"},
      {R"({"tags":["a",3]})", R"(json: "tags[1]": want a string, got a number)"},
      {R"({"counts":{"a":"1"}})", R"(json: "counts.a": want a whole number, got a string)"},
      {R"({"flag":"true"})", R"(json: "flag": want a boolean, got a string)"},
      {R"({"limits":{"max_upload_bytes":true}})",
       R"(json: "limits.max_upload_bytes": want a whole number, got a boolean)"},
      {R"({"limits":[]})", R"(json: "limits": want an object, got an array)"},
      {R"({"folders":[{"uuid":"a"},{"keep_days":"7"}]})",
       R"(json: "folders[1].keep_days": want a whole number, got a string)"},
      {R"({"at":"yesterday"})", R"(json: "at": parsing time "yesterday": not an RFC 3339 time)"},
      {R"([1])", R"(json: want an object, got an array)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Config>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.message);
    // The typed payload must survive the prefixing, since PrefixError builds a new error at each
    // level.
    EXPECT_NE(As<DecodeError>(r.error()), nullptr);
  }
}

TEST(JsonParse, NeverThrows) {
  // Covers empty input, unclosed containers, a missing value, a literal cut short and extra text
  // after a complete value.
  for (std::string text : {"", "{", R"({"a":})", "[1,2", "nul", "{} x"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Text().starts_with("json: ")) << v.error().Text();
    EXPECT_FALSE(ParseOrdered(text));
  }
  // Invalid UTF-8 inside a string is read as U+FFFD rather than failing.
  auto v = Parse("{\"a\":\"x\xFFy\"}");
  ASSERT_TRUE(v) << v.error().Text();
  // The single byte FF has become the three bytes of U+FFFD, with its neighbours untouched.
  EXPECT_EQ((*v)["a"], "x\xEF\xBF\xBDy");
  auto o = ParseOrdered(R"({"z":1,"a":2})");
  ASSERT_TRUE(o);
  // The keys keep their document order here; a Value would put "a" first.
  EXPECT_EQ(DumpCompact(*o), R"({"z":1,"a":2})");
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimit) {
  // Builds n nested arrays or objects with inner at the centre. Every object but the innermost
  // needs a key to be valid JSON, so n = 2 gives {"k":{}}.
  auto nested = [](size_t n, char open, std::string_view inner = "") {
    std::string s(n, open);
    if (open == '{') {
      s.clear();
      for (size_t i = 0; i < n; ++i) s += i + 1 < n ? R"({"k":)" : "{";
    }
    s += inner;
    for (size_t i = 0; i < n; ++i) s += open == '[' ? ']' : '}';
    return s;
  };
  // A hostile reply: about 400 KB of "[", which copying or writing a parsed
  // value would follow down to the end of the stack.
  for (const std::string& text : std::vector<std::string>{
           std::string(400000, '['), nested(200000, '['), nested(65, '{'), "\xEF\xBB\xBF" + nested(65, '['),
           R"({"a":")" + std::string(3, '[') + R"(\"",)" + R"("b":)" + nested(64, '[') + "}"}) {
    // The trace is cut to 40 characters because some of these texts are hundreds of thousands of
    // bytes long.
    SCOPED_TRACE(text.substr(0, 40));
    auto v = Parse(text);
    ASSERT_FALSE(v);
    // The last text reaches 65 levels as one object around 64 arrays; the brackets and the escaped
    // quote in its first string must not disturb the count. The one with a byte order mark is
    // refused only if the mark is skipped first.
    EXPECT_EQ(v.error().Text(), "json: the document nests deeper than 64 levels");
    EXPECT_FALSE(ParseOrdered(text));
  }
  // Up to the limit, brackets inside texts, and what follows a scalar are fine.
  for (const std::string& text : std::vector<std::string>{
           nested(64, '['), nested(64, '{'), R"(["[[[[{{{{\"[[["])", R"({"a":"]]]]","b":[[]]})"}) {
    SCOPED_TRACE(text.substr(0, 40));
    auto v = Parse(text);
    ASSERT_TRUE(v) << v.error().Text();
    Value copy = *v;  // walks every level
    // The comparison goes down through all levels as well, as the copy did.
    EXPECT_EQ(copy, *v);
  }
  // In these three calls the first value ends before the run of 100 brackets, so the run is never
  // counted.
  EXPECT_FALSE(CheckDepth("1 " + std::string(100, '[')));
  EXPECT_FALSE(CheckDepth(R"("x")" + std::string(100, '[')));
  EXPECT_FALSE(CheckDepth("[]" + std::string(100, '[')));
  // The third bracket makes the depth 3, over the limit of 2, and is refused before the missing
  // closing brackets matter.
  EXPECT_TRUE(CheckDepth("[[[", 2));
}

TEST(JsonEncode, OrderOmissionAndSortedMaps) {
  Ordered o = Ordered::object();
  Put(o, "zeta", std::string("z"));
  PutOmitEmpty(o, "empty_text", std::string());
  PutOmitEmpty(o, "zero", 0);
  PutOmitEmpty(o, "no", false);
  PutOmitEmpty(o, "none", std::vector<std::string>{});
  PutOmitEmpty(o, "unset", std::optional<bool>());
  PutOmitEmpty(o, "set_false", std::optional<bool>(false));  // a set optional stays, as a Go pointer does
  PutOmitEmpty(o, "limits", Limits{});                       // records are never left out
  Put(o, "alpha", 1);
  Put(o, "map", std::map<std::string, int>{{"b", 2}, {"a", 1}});
  // An unordered_map has no fixed iteration order, so the exact text expected below relies on
  // Encode sorting the keys.
  Put(o, "umap", std::unordered_map<std::string, int>{{"y", 2}, {"x", 1}, {"w", 0}});
  Put(o, "list", std::vector<int>{});
  Put(o, "folders", std::vector<jsontest::Folder>{{"u1", 7}, {"u2", std::nullopt}});
  Put(o, "when", timeutil::ZeroTime);
  // Put writes an unset optional as null, where PutOmitEmpty above leaves the key out.
  Put(o, "maybe", std::optional<std::string>());
  // Compares the whole text, so it pins the key order, the two-blank indentation, the empty list
  // as [] and the lack of a final line end.
  EXPECT_EQ(Dump(o), R"({
  "zeta": "z",
  "set_false": false,
  "limits": {},
  "alpha": 1,
  "map": {
    "a": 1,
    "b": 2
  },
  "umap": {
    "w": 0,
    "x": 1,
    "y": 2
  },
  "list": [],
  "folders": [
    {
      "uuid": "u1",
      "keep_days": 7
    },
    {
      "uuid": "u2"
    }
  ],
  "when": "0001-01-01T00:00:00Z",
  "maybe": null
})");
}

TEST(JsonEncode, InvalidUTF8IsReplaced) {
  Ordered o = Ordered::object();
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  Put(o, "name",
      std::string("a\xFF"
                  "b"));
  EXPECT_EQ(DumpCompact(o),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
  // C3 opens a two-byte sequence that never continues, so that one byte is replaced. A bare string
  // also shows that EncodeText needs no record.
  EXPECT_EQ(EncodeText(std::string("\xC3")), "\"\xEF\xBF\xBD\"");
}

TEST(JsonEncode, RoundTripThroughRecords) {
  Limits l{.MaxUploadBytes = 5, .Paused = true};
  // Neither field is at its default, so neither is omitted and both have to come back from the
  // text.
  auto back = DecodeText<Limits>(EncodeText(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MaxUploadBytes, 5);
  EXPECT_TRUE(back->Paused);
  Value v = FromOrdered(ParseOrdered(R"({"b":[1,2.5,"x",null,true],"a":{}})").value());
  // "a" now precedes "b" because FromOrdered sorted the keys and ToOrdered kept that order; the
  // array's elements keep their positions and types.
  EXPECT_EQ(DumpCompact(ToOrdered(v)), R"({"a":{},"b":[1,2.5,"x",null,true]})");
}

}  // namespace
}  // namespace tarnel::json
