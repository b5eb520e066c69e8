#include "policy/rules.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/heap_meter.h"
#include "support/temp_dir.h"

namespace lc::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Rule pinned(std::string exe, std::string adapter) {
  Rule r;
  r.Exe = std::move(exe);
  r.Adapter = std::move(adapter);
  return r;
}

std::string slurp(const std::filesystem::path& p) {
  Result<std::string> t = ReadFile(p);
  return t ? *t : "<" + t.error().message + ">";
}

void spill(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// ---- validation

TEST(Validation, EveryMessageInItsPlace) {
  struct Case {
    std::string_view what;
    std::string def;
    std::vector<Rule> rules;
    SpeedTable caps;
    std::string_view err;  // empty: valid
  };
  auto with = [](std::function<void(Rule&)> edit) {
    Rule r = pinned("app.exe", "Wi-Fi");
    edit(r);
    return std::vector<Rule>{r};
  };
  auto balanced = [](std::vector<std::string> pool) {
    Rule r;
    r.Exe = "app.exe";
    r.Balance = std::move(pool);
    return r;
  };
  const Case cases[] = {
      {"default merge", " MERGE ", {}, {}, "default_adapter must be an adapter name, not \"merge\""},
      {"file cap without a name",
       "",
       {},
       {{" ", {5, 5}}},
       "\"adapter_limits_mbit\" needs an adapter name, as \"lanecaster list\" shows it"},
      {"file cap for merge",
       "",
       {},
       {{"Merge", {5, 5}}},
       "\"adapter_limits_mbit\" needs an adapter name, as \"lanecaster list\" shows it"},
      {"file cap twice",
       "",
       {},
       {{"Wi-Fi", {5, 5}}, {"wi-fi ", {1, 1}}},
       "\"adapter_limits_mbit\" lists adapter \"wi-fi\" twice"},
      {"file cap over the speed bound",
       "",
       {},
       {{"Wi-Fi", {2000000, 0}}},
       "\"adapter_limits_mbit\" for \"Wi-Fi\" must be a speed in Mbit/s from 0 (no cap) up to 1000000"},
      {"file cap at the speed bound", "", {}, {{"Wi-Fi", {1000000, 0}}}, ""},
      // The file's caps are checked before any rule.
      {"file caps first", "", {pinned(" ", "Wi-Fi")}, {{"", {1, 1}}}, "\"adapter_limits_mbit\" needs an adapter name"},
      {"exe empty", "", {pinned(" \t", "Wi-Fi")}, {}, "rule 1: exe is empty"},
      {"rules numbered from 1",
       "",
       {pinned("a.exe", "Wi-Fi"), pinned("b.exe", "")},
       {},
       "rule 2 (b.exe): give \"adapter\" (one adapter, or \"merge\") or \"balance\" (a list)"},
      {"on_down compared exactly",
       "",
       with([](Rule& r) { r.OnDown = "Merge"; }),
       {},
       "rule 1 (app.exe): on_down must be \"block\" or \"merge\", got \"Merge\""},
      {"on_down block", "", with([](Rule& r) { r.OnDown = "block"; }), {}, ""},
      {"adapter and balance",
       "",
       with([](Rule& r) {
         r.Balance = {"A", "B"};
       }),
       {},
       "rule 1 (app.exe): give \"adapter\" or \"balance\", not both"},
      {"balance with failover",
       "",
       {[&] {
         Rule r = balanced({"Wi-Fi", "Ethernet"});
         r.Failover = {"Cellular"};
         return r;
       }()},
       {},
       "rule 1 (app.exe): \"failover\" is for a pinned app; a balanced app already skips adapters that are down"},
      {"balance of one",
       "",
       {balanced({"Wi-Fi"})},
       {},
       "rule 1 (app.exe): \"balance\" needs at least two adapters; use \"adapter\" for one"},
      {"neither",
       "",
       with([](Rule& r) { r.Adapter = "  "; }),
       {},
       "rule 1 (app.exe): give \"adapter\" (one adapter, or \"merge\") or \"balance\" (a list)"},
      {"empty balance entry",
       "",
       {balanced({"Wi-Fi", " "})},
       {},
       "rule 1 (app.exe): an adapter in \"balance\" is empty"},
      {"merge in balance",
       "",
       {balanced({"Wi-Fi", "MERGE"})},
       {},
       "rule 1 (app.exe): \"balance\" cannot contain \"merge\": use on_down \"merge\", or \"adapter\": \"merge\""},
      {"balance twice",
       "",
       {balanced({"Wi-Fi", "Ethernet", " wi-fi"})},
       {},
       "rule 1 (app.exe): adapter \" wi-fi\" is listed twice"},
      {"backup repeats the pinned adapter, space kept",
       "",
       with([](Rule& r) { r.Failover = {"wi-fi "}; }),
       {},
       "rule 1 (app.exe): adapter \"wi-fi \" is listed twice"},
      {"empty backup",
       "",
       with([](Rule& r) {
         r.Failover = {"Ethernet", ""};
       }),
       {},
       "rule 1 (app.exe): an adapter in \"failover\" is empty"},
      {"merge as backup",
       "",
       with([](Rule& r) { r.Failover = {"merge"}; }),
       {},
       "rule 1 (app.exe): \"failover\" cannot contain \"merge\""},
      {"merge pinned, default as backup",
       "",
       with([](Rule& r) {
         r.Adapter = "merge";
         r.Failover = {"default"};
       }),
       {},
       ""},
      {"negative download cap",
       "",
       with([](Rule& r) { r.LimitDown = -1; }),
       {},
       "rule 1 (app.exe): \"limit_down_mbit\" must be a number from 0 up"},
      {"NaN upload cap",
       "",
       with([](Rule& r) { r.LimitUp = kNaN; }),
       {},
       "rule 1 (app.exe): \"limit_up_mbit\" must be a number from 0 up"},
      {"infinite data cap",
       "",
       with([](Rule& r) { r.CapGB = kInf; }),
       {},
       "rule 1 (app.exe): \"cap_gb\" must be a number from 0 up"},
      {"download cap at the bound", "", with([](Rule& r) { r.LimitDown = 10000000; }), {}, ""},
      {"download cap past the bound",
       "",
       with([](Rule& r) { r.LimitDown = std::nextafter(10000000.0, 1e9); }),
       {},
       "rule 1 (app.exe): \"limit_down_mbit\" must be a number from 0 up"},
      {"cap_per compared exactly",
       "",
       with([](Rule& r) { r.CapPer = "Day"; }),
       {},
       "rule 1 (app.exe): \"cap_per\" must be \"day\" or \"month\", got \"Day\""},
      {"five DNS servers",
       "",
       with([](Rule& r) {
         r.DNS = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"};
       }),
       {},
       "rule 1 (app.exe): \"dns\" takes at most four servers"},
      {"DNS unspecified",
       "",
       with([](Rule& r) { r.DNS = {"0.0.0.0"}; }),
       {},
       "rule 1 (app.exe): \"dns\" entry \"0.0.0.0\" is not a server address such as 1.1.1.1"},
      {"DNS IPv6 unspecified",
       "",
       with([](Rule& r) { r.DNS = {"::"}; }),
       {},
       "rule 1 (app.exe): \"dns\" entry \"::\" is not"},
      {"DNS multicast",
       "",
       with([](Rule& r) {
         r.DNS = {"1.1.1.1", "224.0.0.251"};
       }),
       {},
       "rule 1 (app.exe): \"dns\" entry \"224.0.0.251\" is not"},
      {"DNS IPv6 multicast",
       "",
       with([](Rule& r) { r.DNS = {"ff02::fb"}; }),
       {},
       "rule 1 (app.exe): \"dns\" entry \"ff02::fb\" is not"},
      {"DNS host name",
       "",
       with([](Rule& r) { r.DNS = {"dns.google"}; }),
       {},
       "rule 1 (app.exe): \"dns\" entry \"dns.google\" is not"},
      {"DNS entries trimmed, four allowed",
       "",
       with([](Rule& r) {
         r.DNS = {" 1.1.1.1 ", "2606:4700:4700::1111", "::ffff:8.8.8.8", "9.9.9.9"};
       }),
       {},
       ""},
      {"rule cap over the bound",
       "",
       with([](Rule& r) {
         r.AdapterLimits = {{"Ethernet", {0, 1000001}}};
       }),
       {},
       "rule 1 (app.exe): \"adapter_limits_mbit\" for \"Ethernet\" must be a speed in Mbit/s"},
      {"rule cap twice",
       "",
       with([](Rule& r) {
         r.AdapterLimits = {{"LTE", {1, 1}}, {"lte", {2, 2}}};
       }),
       {},
       "rule 1 (app.exe): \"adapter_limits_mbit\" lists adapter \"lte\" twice"},
      {"fastest on a pinned adapter",
       "",
       with([](Rule& r) { r.Fastest = true; }),
       {},
       "rule 1 (app.exe): \"fastest\" needs \"balance\" (two or more adapters) or \"adapter\": \"merge\""},
      {"fastest with MERGE",
       "",
       with([](Rule& r) {
         r.Adapter = " MERGE";
         r.Fastest = true;
       }),
       {},
       ""},
      {"fastest with a pool",
       "",
       {[&] {
         Rule r = balanced({"Wi-Fi", "Ethernet"});
         r.Fastest = true;
         return r;
       }()},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Set> s = newSet(c.def, c.rules, c.caps);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message, ::testing::StartsWith(std::string(c.err)));
    }
  }
}

TEST(Validation, SetKeepsRulesAsWrittenAndFiltersCaps) {
  Rule off = pinned(" Old.exe ", " Wi-Fi ");
  off.Disabled = true;
  Result<Set> s = newSet(" Wi-Fi ", {off, pinned("app.exe", "Ethernet")},
                         {{" Ethernet ", {50, 50}}, {"Wi-Fi", {0, 0}}, {"LTE", {0, 5}}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Default, "Wi-Fi");
  EXPECT_EQ(s->AdapterLimits, (SpeedTable{{"Ethernet", {50, 50}}, {"LTE", {0, 5}}}));
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(s->At(0), off);  // untrimmed, disabled included
}

// A name with a line break or terminal codes cannot break a one-line message apart or recolour the
// terminal: it prints escaped; printable text, backslashes included, prints as written.
TEST(Validation, NamesPrintEscapedInMessages) {
  Rule r = pinned("C:\\Apps\\evil\n\x1b[31m.exe", "Wi-Fi");
  r.OnDown = "x";
  Result<Set> s = newSet("", {r}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "rule 1 (C:\\Apps\\evil\\n\\x1b[31m.exe): on_down must be \"block\" or \"merge\", got \"x\"");
  EXPECT_EQ(describeLimits({{"Wi\nFi", {5, 5}}}), "Wi\\nFi 5 Mbit/s");
}

// ---- reading

struct ParseCase {
  std::string_view what, text, err;  // err empty: valid
};

TEST(Parse, StrictDecodingWithThePathInFront) {
  const ParseCase cases[] = {
      {"empty object", "{}", ""},
      {"null for a file", "null", ""},
      {"nulls leave fields empty", R"({"default_adapter": null, "rules": [null], "adapter_limits_mbit": null})",
       "rule 1: exe is empty"},
      {"keys ignore ASCII case", R"({"RULES": [{"Exe": "a.exe", "ADAPTER": "Wi-Fi"}]})", ""},
      {"unknown top-level key", R"({"rules": [], "adapters": {}})", "rules.json: line 1: unknown key \"adapters\""},
      {"unknown rule key", R"({"rules": [{"exe": "a.exe", "adapter": "Wi-Fi", "pin": true}]})",
       "rules.json: line 1: unknown key \"pin\" in rule 1"},
      {"unknown key inside a file-level cap", R"({"adapter_limits_mbit": {"Wi-Fi": {"down": 5, "sideways": 1}}})",
       "rules.json: line 1, column 47: \"adapter_limits_mbit\" for \"Wi-Fi\": a speed cap is a number in Mbit/s "
       "(both ways) or {\"down\": 50, \"up\": 10}"},
      {"unknown key inside a rule cap",
       R"({"rules": [{"exe": "a.exe", "adapter": "Wi-Fi", "adapter_limits_mbit": {"LTE": {"Down": 5}}}]})",
       "rules.json: line 1, column 81: \"adapter_limits_mbit\" for \"LTE\": a speed cap is a number"},
      {"cap as text", R"({"adapter_limits_mbit": {"Wi-Fi": "50"}})",
       "rules.json: line 1, column 35: \"adapter_limits_mbit\" for \"Wi-Fi\": a speed cap is a number"},
      {"cap too large for a number", R"({"adapter_limits_mbit": {"Wi-Fi": 1e999}})",
       "rules.json: line 1, column 35: the number 1e999 is out of range"},
      {"cap check through validation", R"({"adapter_limits_mbit": {"Wi-Fi": {"up": -5}}})",
       "\"adapter_limits_mbit\" for \"Wi-Fi\" must be a speed in Mbit/s from 0 (no cap) up to 1000000"},
      {"exe of the wrong type", R"({"rules": [{"exe": 5}]})",
       "rules.json: line 1, column 20: \"exe\" must be text, not a number"},
      {"list entry of the wrong type", R"({"rules": [{"exe": "a", "balance": ["A", true]}]})",
       "rules.json: line 1, column 42: the entries of \"balance\" must be text, not true"},
      {"rule of the wrong type", R"({"rules": ["a.exe"]})",
       "rules.json: line 1, column 12: rule 1 must be an object, not text"},
      {"rules of the wrong type", R"({"rules": {}})",
       "rules.json: line 1, column 11: \"rules\" must be a list of rules, not an object"},
      {"caps of the wrong type", R"({"adapter_limits_mbit": []})",
       "rules.json: line 1, column 25: \"adapter_limits_mbit\" must be an object of adapter names and speed caps, "
       "not a list"},
      {"number beyond a double", R"({"rules": [{"exe": "a", "adapter": "B", "cap_gb": 1e400}]})",
       "rules.json: line 1, column 51: the number 1e400 is out of range"},
      {"text for a flag", R"({"rules": [{"exe": "a", "adapter": "B", "fastest": "yes"}]})",
       "rules.json: line 1, column 52: \"fastest\" must be true or false, not text"},
      {"the first problem is reported", R"({"rules": [{"exe": 1, "name": 2}], "x": 1})",
       "rules.json: line 1, column 20: \"exe\" must be text, not a number"},
      {"not an object", "[]", "rules.json: line 1, column 1: the file must hold one JSON object, not a list"},
      {"empty file", " \n", "rules.json: the text is empty"},
      {"cut short", R"({"rules": [)", "rules.json: line 1, column 12: the text ends before the JSON value is complete"},
      {"syntax error", R"({"rules": [}])", "rules.json: line 1, column 12: expected a value, found '}'"},
      {"trailing comma", R"({"rules": [],})",
       "rules.json: line 1, column 14: expected a key in double quotes, found '}'"},
      {"text after the object", "{} {}",
       "rules.json: line 1, column 4: unexpected '{' after the end of the JSON value"},
      {"validation after decoding", R"({"rules": [{"exe": "a.exe", "adapter": "Wi-Fi", "on_down": "Merge"}]})",
       "rule 1 (a.exe): on_down must be \"block\" or \"merge\", got \"Merge\""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Set> s = parse("rules.json", c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message, ::testing::StartsWith(std::string(c.err)));
    }
  }
}

// A file as people write it, spread over lines: the message says where to look, in our words.
TEST(Parse, MessagesNameTheLineAndColumn) {
  const std::string wrongKind = R"({
  "rules": [
    {"exe": "a.exe", "adapter": "Wi-Fi"},
    {"exe": "b.exe", "adapter": "Wi-Fi",
     "limit_down_mbit": "fast"}
  ]
})";
  Result<Set> s = parse("rules.json", wrongKind);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "rules.json: line 5, column 25: \"limit_down_mbit\" must be a number, not text");

  const std::string unknownKey = R"({
  "rules": [
    {"exe": "a.exe", "adapter": "Wi-Fi"},
    {"exe": "b.exe", "adaptr": "Wi-Fi"}
  ]
})";
  s = parse("rules.json", unknownKey);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "rules.json: line 4: unknown key \"adaptr\" in rule 2");

  // Columns count characters: the "é" before the problem is one column, not two bytes.
  s = parse("rules.json", "{\"default_adapter\": \"R\xC3\xA9seau\", \"rules\": 5}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "rules.json: line 1, column 40: \"rules\" must be a list of rules, not a number");
}

// A number a double cannot hold is refused however it is written: with an exponent or without,
// too large or too close to 0. A NUL byte is damage, not the end of the text.
TEST(Parse, NumbersOutOfRangeAndNulBytesAreRefused) {
  auto withCap = [](std::string_view cap) {
    return "{\"rules\": [{\"exe\": \"a\", \"adapter\": \"B\", \"limit_down_mbit\": " + std::string(cap) + "}]}";
  };
  const std::string tiny = std::string("0.").append(400, '0').append("1");
  const std::string huge = std::string("1").append(490, '0');
  for (const std::string& n : {std::string("1e490"), huge, std::string("1e-400"), tiny, std::string("-1e-400")}) {
    SCOPED_TRACE(n.substr(0, 12));
    Result<Set> s = parse("rules.json", withCap(n));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, ::testing::StartsWith("rules.json: line 1, column 60: the number "));
    EXPECT_THAT(s.error().message, ::testing::HasSubstr("is out of range"));
  }
  // Zero stays zero however it is written, and the smallest doubles are still numbers.
  for (std::string_view n : {"0e999", "-0.000", "4.9e-324", "1e-300"}) {
    SCOPED_TRACE(n);
    Result<Set> s = parse("rules.json", withCap(n));
    EXPECT_TRUE(s) << s.error().message;
  }

  const std::string nul = std::string("{\"rules\": []}\0{\"rules\": 5}", 26);
  Result<Set> s = parse("rules.json", nul);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "rules.json: line 1, column 14: a NUL byte, which no JSON text holds (the file is damaged)");
}

// Deep nesting stops at the first level no record has: the rules file never nests far enough to
// reach the reader's own bound of 64 levels.
TEST(Parse, NestingIsBounded) {
  std::string deep = "{\"rules\": " + std::string(64, '[') + std::string(64, ']') + "}";
  Result<Set> s = parse("rules.json", deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "rules.json: line 1, column 12: rule 1 must be an object, not a list");
}

// Whatever the shape of the largest file read, reading it costs a small multiple of its size:
// records are made straight from the text, and a file of a million empty rules or list entries
// stops at the rule and entry limits instead of costing gigabytes.
TEST(Parse, MemoryIsBoundedByTheFileSize) {
  auto fill = [](std::string head, std::string_view item, std::string tail) {
    while (head.size() + item.size() + tail.size() <= MaxFileBytes) head += item;
    if (head.back() == ',') head.pop_back();
    return head + tail;
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  std::string longName = "{\"rules\": [";
  for (size_t i = 0; i < MaxRules; i++) {
    longName += fmt::format("{}{{\"name\": \"{}\", \"exe\": \"a{}.exe\", \"adapter\": \"Wi-Fi\"}}", i ? "," : "",
                            std::string(MaxFileBytes / MaxRules - 60, 'n'), i);
  }
  longName += "]}";
  std::string tables = "{\"rules\": [";
  for (size_t i = 0; i < 2000; i++) {
    tables += fmt::format("{}{{\"exe\": \"a.exe\", \"adapter\": \"W\", \"adapter_limits_mbit\": {{", i ? "," : "");
    for (size_t k = 0; k < MaxEntries / 2000; k++) tables += fmt::format("{}\"{}\": {}", k ? "," : "", k, k % 7);
    tables += "}}";
  }
  tables += "]}";
  const Case cases[] = {
      {"the most rules, with long names", longName, true},
      {"the most speed caps", tables, true},
      {"a million empty rules", fill("{\"rules\": [", "{},", "]}"), false},
      {"a million empty adapter names", fill("{\"rules\": [{\"exe\": \"a\", \"balance\": [", "\"\",", "]}]}"), false},
      {"one name as long as the file", "{\"rules\": [{\"exe\": \"" + std::string(MaxFileBytes - 40, 'x') + "\"}]}",
       false},
      {"deep nesting", fill("{\"rules\": ", "[", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), MaxFileBytes);
    test::HeapMeter heap;
    Result<Set> s = parse("rules.json", c.text);
    EXPECT_EQ(s.has_value(), c.reads) << (s ? "" : s.error().message);
    // The text itself is the caller's; reading adds at most a few times its size.
    EXPECT_LE(heap.Peak(), 8 * MaxFileBytes) << "peak " << heap.Peak() << " bytes for " << c.text.size();
  }
}

TEST(Parse, ReadsEveryField) {
  Result<Set> s = parse("r", R"({
    "default_adapter": "Cellular",
    "rules": [{"name": "Browser", "exe": "C:\\Apps\\b.exe", "adapter": "Wi-Fi", "failover": ["Ethernet", "default"],
               "on_down": "merge", "disabled": true, "dns": ["1.1.1.1"], "limit_down_mbit": 7.5,
               "limit_up_mbit": 2, "adapter_limits_mbit": {"LTE": {"up": 1}}, "cap_gb": 10, "cap_per": "day"},
              {"exe": "g.exe", "balance": ["Wi-Fi", "Ethernet"], "fastest": true}],
    "adapter_limits_mbit": {"Wi-Fi": 50, "Ethernet": {"down": 20, "up": 5}}})");
  ASSERT_TRUE(s) << s.error().message;
  Rule want;
  want.Name = "Browser";
  want.Exe = "C:\\Apps\\b.exe";
  want.Adapter = "Wi-Fi";
  want.Failover = {"Ethernet", "default"};
  want.OnDown = "merge";
  want.Disabled = true;
  want.DNS = {"1.1.1.1"};
  want.LimitDown = 7.5;
  want.LimitUp = 2;
  want.AdapterLimits = {{"LTE", {0, 1}}};
  want.CapGB = 10;
  want.CapPer = "day";
  EXPECT_EQ(s->At(0), want);
  EXPECT_THAT(s->At(1).Balance, ElementsAre("Wi-Fi", "Ethernet"));
  EXPECT_TRUE(s->At(1).Fastest);
  EXPECT_EQ(s->Default, "Cellular");
  EXPECT_EQ(s->AdapterLimits, (SpeedTable{{"Ethernet", {20, 5}}, {"Wi-Fi", {50, 50}}}));
}

// Mutations of a valid file from a fixed seed: whatever the text, parsing ends with a set or a
// message (the sanitizer builds watch for reads past the text), and every set it gives survives
// writing and reading back unchanged.
TEST(Parse, MutatedFilesReadOrFailCleanlyAndRoundTrip) {
  const std::string base = R"({"default_adapter": "Wi-Fi", "rules": [{"name": "A\u00e9\"<", "exe": "C:\\a.exe",
    "adapter": "Wi-Fi", "failover": ["default", "LTE"], "dns": ["1.1.1.1"], "limit_down_mbit": 2.5,
    "adapter_limits_mbit": {"LTE": {"up": 1}}, "cap_gb": 3, "cap_per": "day"},
    {"exe": "b.exe", "balance": ["Wi-Fi", "LTE"], "fastest": true}], "adapter_limits_mbit": {"Wi-Fi": 50}})";
  const std::string alphabet = "{}[]\",:0123456789.eE-+ \n\\utfnalsx\x01\xc3\xa9\xff";
  std::mt19937_64 rng(0x2B1E5);
  int parsed = 0;
  for (int n = 0; n < 3000; n++) {
    std::string text = base;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !text.empty(); k--) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1 + rng() % 4);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    Result<Set> s = parse("r", text);
    if (!s) {
      ASSERT_FALSE(s.error().message.empty()) << text;
      continue;
    }
    parsed++;
    File f{s->Default, s->Rules(), s->AdapterLimits};
    Result<Set> back = parse("r", EncodeFile(f));
    ASSERT_TRUE(back) << text << "\n" << back.error().message;
    EXPECT_EQ((File{back->Default, back->Rules(), back->AdapterLimits}), f) << text;
  }
  EXPECT_GT(parsed, 100);  // enough mutations stay valid for the round trip to mean something
}

// ---- files

class RulesFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = PathToUtf8(dir.path() / "sub" / "rules.json");
};

TEST_F(RulesFile, SaveWritesKeysInOrderAndLeavesOutEmptyValues) {
  Rule full;
  full.Name = "Browser <beta>";
  full.Exe = "C:\\Apps\\b.exe";
  full.Adapter = "Wi-Fi";
  full.Failover = {"default"};
  full.OnDown = "merge";
  full.Disabled = true;
  full.DNS = {"1.1.1.1", "2606:4700:4700::1111"};
  full.LimitDown = 7.5;
  full.LimitUp = 0.0000001;
  full.AdapterLimits = {{"LTE", {0, 1}}, {"Ethernet", {3, 3}}};
  full.CapGB = 1.5;
  full.CapPer = "month";
  Rule pool;
  pool.Exe = "game.exe";
  pool.Balance = {"Wi-Fi", "Ethernet"};
  pool.Fastest = true;
  File f{"Cellular", {full, pool, pinned("plain.exe", "merge")}, {{"Wi-Fi", {50, 50}}, {"Ethernet", {20, 5}}}};
  ASSERT_FALSE(SaveFile(path, f));
  EXPECT_EQ(slurp(path), R"({
  "default_adapter": "Cellular",
  "rules": [
    {
      "name": "Browser \u003cbeta\u003e",
      "exe": "C:\\Apps\\b.exe",
      "adapter": "Wi-Fi",
      "failover": [
        "default"
      ],
      "on_down": "merge",
      "disabled": true,
      "dns": [
        "1.1.1.1",
        "2606:4700:4700::1111"
      ],
      "limit_down_mbit": 7.5,
      "limit_up_mbit": 1e-7,
      "adapter_limits_mbit": {
        "Ethernet": 3,
        "LTE": {
          "up": 1
        }
      },
      "cap_gb": 1.5,
      "cap_per": "month"
    },
    {
      "exe": "game.exe",
      "balance": [
        "Wi-Fi",
        "Ethernet"
      ],
      "fastest": true
    },
    {
      "exe": "plain.exe",
      "adapter": "merge"
    }
  ],
  "adapter_limits_mbit": {
    "Ethernet": {
      "down": 20,
      "up": 5
    },
    "Wi-Fi": 50
  }
}
)");
  Result<File> back = LoadFile(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(RulesFile, EmptyFileShapeAndMissingFile) {
  Result<File> none = LoadFile(path);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, File{});
  Result<std::vector<Rule>> rules = LoadRules(path);
  ASSERT_TRUE(rules);
  EXPECT_THAT(*rules, IsEmpty());

  ASSERT_FALSE(SaveFile(path, File{}));
  EXPECT_EQ(slurp(path), "{\n  \"rules\": []\n}\n");
}

TEST_F(RulesFile, ZeroCapsPassButDisappearAtTheNextSave) {
  File f{" Wi-Fi ", {}, {{"Wi-Fi", {0, 0}}, {"LTE", {5, 0}}, {"Ethernet", {}}}};
  ASSERT_FALSE(SaveFile(path, f));
  EXPECT_THAT(slurp(path), ::testing::HasSubstr("\"Wi-Fi\": 0"));
  Result<File> back = LoadFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DefaultAdapter, "Wi-Fi");
  EXPECT_EQ(back->AdapterLimits, (SpeedTable{{"LTE", {5, 0}}}));
  ASSERT_FALSE(SaveFile(path, *back));
  EXPECT_EQ(slurp(path),
            "{\n  \"default_adapter\": \"Wi-Fi\",\n  \"rules\": [],\n  \"adapter_limits_mbit\": {\n"
            "    \"LTE\": {\n      \"down\": 5\n    }\n  }\n}\n");
}

TEST_F(RulesFile, InvalidSaveWritesNothing) {
  ASSERT_FALSE(SaveFile(path, File{"", {pinned("a.exe", "Wi-Fi")}, {}}));
  const std::string before = slurp(path);
  Error e = SaveFile(path, File{"merge", {pinned("b.exe", "Wi-Fi")}, {}});
  EXPECT_EQ(e.message, "default_adapter must be an adapter name, not \"merge\"");
  EXPECT_EQ(slurp(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(RulesFile, BadFileIsAnErrorWithItsPath) {
  std::filesystem::create_directories(dir.path() / "sub");
  spill(PathFromUtf8(path), "{\"rules\": [{\"exe\": \"a.exe\", \"adapter\": \"Wi-Fi\", \"x\": 1}]}");
  Result<File> f = LoadFile(path);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, path + ": line 1: unknown key \"x\" in rule 1");
  EXPECT_FALSE(LoadRules(path));
}

TEST_F(RulesFile, SaveRulesKeepsTheDefaultAndCapsOfAValidFileOnly) {
  ASSERT_FALSE(SaveFile(path, File{"Wi-Fi", {pinned("a.exe", "Wi-Fi")}, {{"LTE", {5, 5}}}}));
  ASSERT_FALSE(SaveRules(path, {pinned("b.exe", "Ethernet")}));
  Result<File> f = LoadFile(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (File{"Wi-Fi", {pinned("b.exe", "Ethernet")}, {{"LTE", {5, 5}}}}));

  spill(PathFromUtf8(path), "{\"default_adapter\": \"Wi-Fi\", \"bogus\": 1}");
  ASSERT_FALSE(SaveRules(path, {pinned("c.exe", "LTE")}));
  f = LoadFile(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (File{"", {pinned("c.exe", "LTE")}, {}}));
}

// The window saving rules and `limit` runs changing caps at the same moment: every change that
// reports success is in the file afterwards.
TEST_F(RulesFile, ConcurrentSavesLoseNothing) {
  ASSERT_FALSE(SaveFile(path, File{}));
  constexpr int kWriters = 4, kEach = 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        Error e = EditFile(path, [&](File& f) {
          f.AdapterLimits[fmt::format("A{}-{}", w, i)] = Speed{5, 5};
          return Error{};
        });
        if (e) failed++;
      }
    });
  }
  std::vector<Rule> rules;
  for (int i = 0; i < kEach; i++) {
    rules.push_back(pinned(fmt::format("app{}.exe", i), "Wi-Fi"));
    if (SaveRules(path, rules)) failed++;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  Result<File> f = LoadFile(path);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->AdapterLimits.size(), size_t{kWriters * kEach});
  EXPECT_EQ(f->Rules, rules);
  // Each writer used a temporary file of its own, and none is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(path).parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(RulesFile, ConfigJsonIsPreferred) {
  const std::string folder = PathToUtf8(dir.path());
  EXPECT_EQ(DefaultPathIn(folder), PathToUtf8(dir.path() / "rules.json"));
  spill(dir.path() / "rules.json", "{}");
  EXPECT_EQ(DefaultPathIn(folder), PathToUtf8(dir.path() / "rules.json"));
  spill(dir.path() / "config.json", "{}");
  EXPECT_EQ(DefaultPathIn(folder), PathToUtf8(dir.path() / "config.json"));
}

// ---- matching

TEST(MatchIndex, PathsFileNamesAndBundles) {
  Rule disabled = pinned("chrome.exe", "LTE");
  disabled.Disabled = true;
  Result<Set> s = newSet("",
                         {
                             disabled,                                                   // 0
                             pinned("C:/Users/me/appdata/local/app/APP.EXE", "A"),       // 1
                             pinned(" Chrome.EXE ", "B"),                                // 2
                             pinned("C:\\Program Files\\App\\..\\Tool\\TOOL.exe", "C"),  // 3
                             pinned("Viewer.app", "D"),                                  // 4
                             pinned("D:\\Tools\\Editor.app\\", "E"),                     // 5
                             pinned("app.exe", "F"),                                     // 6
                             pinned("C:\\Users\\Me\\App\\other.exe", "G"),               // 7
                             pinned("C:\\..\\Windows\\sys.exe", "H"),                    // 8
                         },
                         {});
  ASSERT_TRUE(s) << s.error().message;
  struct Case {
    std::string_view exe;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"C:\\Users\\Me\\AppData\\Local\\App\\app.exe", 1},          // the path rule comes first
      {"C:\\Users\\Me\\App\\app.exe", 6},                          // only the file-name rule
      {"C:\\Program Files (x86)\\Google\\Chrome\\chrome.exe", 2},  // the disabled rule is skipped
      {"c:/program files/tool/tool.exe", 3},
      {"C:\\Program Files\\\\Tool\\.\\Tool.exe", 3},
      {"c:\\program files/tool\\TOOL.EXE", 3},  // mixed separators
      {"C:\\Program Files\\App\\tool.exe", std::nullopt},
      {"D:\\Tools\\Viewer.app\\bin\\run.exe", 4},
      {"E:\\Other\\VIEWER.APP\\run.exe", 4},
      {"D:/Tools/Editor.app/Contents/edit", 5},
      {"C:\\Tools\\Editor.app\\Contents\\edit", std::nullopt},
      {"D:\\Tools\\Viewer.app", 4},  // a file-name rule matches the file name, whatever it is
      {"C:\\Windows\\sys.exe", 8},   // ".." stops at the drive
      {"/usr/bin/app.exe", 6},
      {"C:\\Users\\Me\\App\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(s->MatchIndex(c.exe), c.want);
  }
}

TEST(Norm, CleansLexically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Program Files\\App\\..\\Tool\\TOOL.exe", "c:/program files/tool/tool.exe"},
      {" c://a/./b/ ", "c:/a/b"},
      {"C:\\..\\..\\x.exe", "c:/x.exe"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"Ünïcode.EXE", "ünïcode.exe"},
      {"\\\\server\\share\\x.exe", "/server/share/x.exe"},
      {"./x.exe", "x.exe"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(norm(in), want);
  }
}

// ---- texts and resolution

TEST(Describe, WhereAProgramGoes) {
  Rule pool;
  pool.Balance = {"Wi-Fi", "Ethernet"};
  Rule backups = pinned("x", "Ethernet");
  backups.Failover = {"Wi-Fi", " DEFAULT "};
  struct Case {
    Rule rule;
    std::string_view def, want;
  };
  const Case cases[] = {
      {pool, "", "Wi-Fi + Ethernet, together"},
      {pinned("x", "merge"), "", "any adapter"},
      {pinned("x", "MERGE"), "", "MERGE"},  // only the exact word means merging
      {pinned("x", " Wi-Fi"), "", " Wi-Fi"},
      {backups, "Cellular", "Ethernet, backup Wi-Fi, default (Cellular)"},
      {backups, "", "Ethernet, backup Wi-Fi, default adapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.rule.DescribeWith(c.def), c.want);
  }
}

TEST(ResolveFailover, DefaultRepeatsAndThePinnedAdapter) {
  EXPECT_THAT(ResolveFailover({"default", "Ethernet"}, "Wi-Fi", "Cellular"), ElementsAre("Cellular", "Ethernet"));
  EXPECT_THAT(ResolveFailover({"Default", "Ethernet"}, "Wi-Fi", ""), ElementsAre("Ethernet"));
  EXPECT_THAT(ResolveFailover({"default", "ethernet ", "Ethernet"}, "Wi-Fi", "wi-fi"), ElementsAre("ethernet "));
  EXPECT_THAT(ResolveFailover({"Cellular", "default"}, "Wi-Fi", " cellular"), ElementsAre("Cellular"));
}

TEST(DNSAddrs, ParsedInOrderMappedAsIPv4) {
  Rule r;
  r.DNS = {" 1.1.1.1", "bogus", "::ffff:8.8.8.8", "2606:4700::1111"};
  std::vector<net::IP> got = r.DNSAddrs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], *net::ParseIP("1.1.1.1"));
  EXPECT_EQ(got[1].family, net::IPv4);
  EXPECT_EQ(got[1], *net::ParseIP("8.8.8.8"));
  EXPECT_EQ(got[2].family, net::IPv6);
}

TEST(DescribeCaps, CapAndTable) {
  EXPECT_EQ(describeCap({50, 50}), "50 Mbit/s each way");
  EXPECT_EQ(describeCap({20, 5}), "\u219320 \u21915 Mbit/s");
  EXPECT_EQ(describeCap({7.5, 0}), "\u21937.5 Mbit/s");
  EXPECT_EQ(describeLimits({}), "none");
  EXPECT_EQ(describeLimits({{"Wi-Fi", {50, 50}}, {"Ethernet", {0, 10}}}), "Ethernet \u219110 Mbit/s, Wi-Fi 50 Mbit/s");
}

}  // namespace
}  // namespace lc::policy
