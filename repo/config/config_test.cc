/*
 * Checks the configuration record's JSON writing and reading, its conversion to and from a plain
 * map, and the path and home-directory rules. The JSON tests compare whole texts or exact
 * messages, so a change in spacing, key order, number format or wording fails them. Unmarshal's
 * Error tests true on failure, which is why success is asserted with ASSERT_FALSE. The path tests
 * change environment variables through ScopedEnv, and the last one forks a child that gives up
 * root to reach a state the test process itself cannot take on.
 */
#include "repo/config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "json/json.h"

namespace vune::config {
namespace {

using test::ScopedEnv;

// The file a zero record becomes through ToMap and Marshal: keys in byte
// order at every level, two-space indentation, no final line feed.
const char kZeroConfigFile[] = R"({
  "API": {
    "HTTPHeaders": null
  },
  "Addresses": {
    "API": "",
    "Gateway": "",
    "Swarm": null
  },
  "Bootstrap": null,
  "Datastore": {
    "BloomFilterSize": 0,
    "GCPeriod": "",
    "HashOnRead": false,
    "NoSync": false,
    "Params": null,
    "Path": "",
    "StorageGCWatermark": 0,
    "StorageMax": "",
    "Type": ""
  },
  "Discovery": {
    "MDNS": {
      "Enabled": false,
      "Interval": 0
    }
  },
  "Gateway": {
    "HTTPHeaders": null,
    "PathPrefixes": null,
    "RootRedirect": "",
    "Writable": false
  },
  "Identity": {
    "PeerID": ""
  },
  "Mounts": {
    "FuseAllowOther": false,
    "VUNE": "",
    "VUNS": ""
  },
  "Reprovider": {
    "Interval": ""
  },
  "SupernodeRouting": {
    "Servers": null
  },
  "Swarm": {
    "AddrFilters": null
  },
  "Tour": {
    "Last": ""
  },
  "Vuns": {
    "RecordLifetime": "",
    "RepublishPeriod": "",
    "ResolveCacheSize": 0
  }
})";

// Sets every field to something other than its default, so that a field dropped on the way through
// a map shows up as a difference. A field added to Config needs a value here too, or the round
// trip would not notice its loss.
Config FullConfig() {
  Config c;
  c.Identity.PeerID = "QmPeer";
  c.Identity.PrivKey = "secret-key";
  c.Datastore.Type = "leveldb";
  c.Datastore.Path = "/r/datastore";
  c.Datastore.StorageMax = "10GB";
  c.Datastore.StorageGCWatermark = 90;
  c.Datastore.GCPeriod = "1h";
  // "z" stands before "a" and 1.50 has a spare zero, so this text cannot survive a pass through a
  // map unchanged; RoundTripsEveryField relies on that.
  c.Datastore.Params = RawJson{R"({"z":1.50,"a":[true,null,"x"]})"};
  c.Datastore.NoSync = true;
  c.Datastore.HashOnRead = true;
  c.Datastore.BloomFilterSize = -7;
  c.Addresses.Swarm = std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"};
  c.Addresses.API = "/ip4/127.0.0.1/tcp/5001";
  c.Addresses.Gateway = "/ip4/127.0.0.1/tcp/8080";
  c.Mounts.VUNE = "/vune";
  c.Mounts.VUNS = "/vuns";
  c.Mounts.FuseAllowOther = true;
  c.Discovery.MDNS.Enabled = true;
  c.Discovery.MDNS.Interval = 10;
  c.Vuns.RepublishPeriod = "12h";
  c.Vuns.RecordLifetime = "24h";
  c.Vuns.ResolveCacheSize = 128;
  // Held but empty: it must come back as [] and not turn into null.
  c.Bootstrap = std::vector<std::string>{};
  c.Tour.Last = "0.1";
  // Covers both kinds of entry, a held list and a null one, inside a held map.
  c.Gateway.HTTPHeaders = std::map<std::string, StringList>{
      {"Access-Control-Allow-Origin", std::vector<std::string>{"*"}}, {"X-Null", std::nullopt}};
  c.Gateway.RootRedirect = "/home";
  c.Gateway.Writable = true;
  c.Gateway.PathPrefixes = std::vector<std::string>{};
  c.SupernodeRouting.Servers = std::vector<std::string>{"a", "b"};
  c.API.HTTPHeaders = std::map<std::string, StringList>{};
  c.Swarm.AddrFilters = std::vector<std::string>{"/ip4/10.0.0.0/ipcidr/8"};
  c.Reprovider.Interval = "12h";
  return c;
}

TEST(MarshalTest, WritesMapsInByteOrderWithExactFormat) {
  // The members are given out of order on purpose. Byte order puts "Z" (0x5A) before "a" (0x61),
  // so upper-case names come first. The text "s" mixes escaped characters, a control byte, DEL,
  // U+2028, a valid two-byte letter and a stray 0xFF.
  Map m{{"b", Value(Value::List{})},
        {"a", Value(Map{})},
        {"Z", Value(nullptr)},
        {"t", Value(true)},
        {"s", Value("<a&b>\"\\\n\r\t\x01\x7f\xe2\x80\xa8\xc3\xa9\xff")},
        {"n", Value(Value::List{1000000.0, 1.5, 1e-7, 2.5e-9, -0.0, 1e21, 0.1, 123456789.125,
                                Value(int64_t{-5}), -3.0})},
        {"o", Value(Map{{"k", Value(Value::List{Value(Map{})})}})}};
  Result<std::string> out = Marshal(Value(m));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, R"({
  "Z": null,
  "a": {},
  "b": [],
  "n": [
    1000000,
    1.5,
    1e-7,
    2.5e-9,
    -0,
    1000000000000000000000,
    0.1,
    123456789.125,
    -5,
    -3
  ],
  "o": {
    "k": [
      {}
    ]
  },
  "s": "\u003ca\u0026b\u003e\"\\\n\r\t\u0001)"
                  "\x7f\\u2028\xc3\xa9\\ufffd\",\n  \"t\": true\n}");
}

TEST(MarshalTest, NumbersReadBackAsTheSameValue) {
  // The list holds the smallest subnormal (5e-324), the largest finite double, and 2^53 + 1, which
  // no double can hold: the literal already rounds to 9007199254740992, and that value must come
  // back.
  for (double d : {0.1, 1.0 / 3, 1e-300, 5e-324, 1.7976931348623157e308, -2.5e-7, 123.456,
                   9007199254740993.0, 1e22, -1e100}) {
    Result<std::string> text = Marshal(Value(Map{{"v", d}}));
    ASSERT_TRUE(text.ok());
    Map back;
    ASSERT_FALSE(Unmarshal(*text, &back)) << *text;
    EXPECT_EQ(back.at("v"), Value(d)) << *text;
  }
}

TEST(MarshalTest, NegativeZeroKeepsItsSign) {
  // Written as -0, which reads back as the float -0, so a second write gives
  // the same text (it once read back as +0 and was written again as 0).
  Result<std::string> text = Marshal(Value(Map{{"v", -0.0}}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"v\": -0\n}");
  Map back;
  ASSERT_FALSE(Unmarshal(*text, &back));
  // -0.0 == 0.0 is true, so a plain comparison would miss a lost sign; signbit sees it.
  EXPECT_TRUE(std::signbit(back.at("v").as_float()));
  EXPECT_EQ(Marshal(Value(back)).value(), *text);

  // Raw parameters keep the text as written; an integer field reads it as 0.
  Config cfg;
  // One input, two rules: the raw list keeps the characters "-0", while an int64 has no negative
  // zero.
  ASSERT_FALSE(Unmarshal(R"({"Datastore":{"Params":[-0],"StorageGCWatermark":-0}})", &cfg));
  EXPECT_EQ(cfg.Datastore.Params.text, "[-0]");
  EXPECT_EQ(cfg.Datastore.StorageGCWatermark, 0);
}

TEST(MarshalTest, RejectsNumbersThatAreNotFinite) {
  Result<std::string> out = Marshal(Value(Map{{"x", std::nan("")}}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "json: cannot encode number NaN");
  // The bad number sits inside a list this time, and the message spells the infinity "-Inf" with
  // its sign.
  out = Marshal(Value(Value::List{-std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "json: cannot encode number -Inf");
}

TEST(MarshalTest, RecordInDeclarationOrderWithPrivKeyOnlyWhenSet) {
  Config c;
  Result<std::string> out = Marshal(c);
  ASSERT_TRUE(out.ok());
  // A map would put "API" first; starting with Identity and then Datastore shows the declaration
  // order.
  EXPECT_TRUE(out->starts_with(
      "{\n  \"Identity\": {\n    \"PeerID\": \"\"\n  },\n  \"Datastore\": {\n    \"Type\": \"\",\n"))
      << *out;
  EXPECT_EQ(out->find("PrivKey"), std::string::npos);
  // find gives npos, the largest size value, when the text is absent, so being less than npos
  // means it was found.
  EXPECT_LT(out->find("\"Reprovider\""), std::string::npos);
  // This checks presence as well as order: a missing Bootstrap would give npos, which is less than
  // nothing.
  EXPECT_LT(out->find("\"Bootstrap\": null"), out->find("\"Tour\""));

  c.Identity.PrivKey = "k";
  out = Marshal(c);
  ASSERT_TRUE(out.ok());
  // The comma after PeerID must appear only when PrivKey follows, as the zero record ends that
  // object without one.
  EXPECT_NE(out->find("    \"PeerID\": \"\",\n    \"PrivKey\": \"k\"\n  },"), std::string::npos);
}

TEST(MarshalTest, RecordReindentsRawParamsInTheirOwnOrder) {
  Config c;
  c.Datastore.Params = RawJson{R"({"z":1.50,"a":[],"<":{}})"};
  Result<std::string> out = Marshal(c);
  ASSERT_TRUE(out.ok());
  // Params sits two levels deep, so its own members get six spaces. Order and "1.50" stay as
  // given, but the key "<" is escaped like other text, and an empty list stays on one line.
  EXPECT_NE(out->find("    \"Params\": {\n"
                      "      \"z\": 1.50,\n"
                      "      \"a\": [],\n"
                      "      \"\\u003c\": {}\n"
                      "    },\n"),
            std::string::npos)
      << *out;

  // The field can be set to any text in code, so the check for valid JSON happens when the record
  // is written.
  c.Datastore.Params = RawJson{"{not json"};
  EXPECT_FALSE(Marshal(c).ok());
}

TEST(ToMapTest, ZeroRecordWritesTheExpectedFile) {
  Result<Map> m = ToMap(Config());
  ASSERT_TRUE(m.ok()) << m.error().message();
  // One key for each of the 13 fields of Config; a new section changes this count and
  // kZeroConfigFile.
  EXPECT_EQ(m->size(), 13u);
  EXPECT_EQ(m->at("Identity").as_map().count("PrivKey"), 0u);
  Result<std::string> file = Marshal(Value(*m));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, kZeroConfigFile);
}

TEST(ToMapTest, RoundTripsEveryField) {
  Config c = FullConfig();
  Result<Map> m = ToMap(c);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Every number of the map is a float, as if read from the file.
  EXPECT_EQ(m->at("Datastore").as_map().at("StorageGCWatermark"), Value(90.0));
  EXPECT_EQ(m->at("Identity").as_map().at("PrivKey"), Value("secret-key"));
  Result<Config> back = FromMap(*m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Params comes back re-made from the map, in key order.
  EXPECT_EQ(back->Datastore.Params.text, R"({"a":[true,null,"x"],"z":1.5})");
  // The original text is put back because the map has already changed it (1.50 became 1.5, and "a"
  // moved ahead of "z"). The comparison below then covers all the other fields at once.
  back->Datastore.Params = c.Datastore.Params;
  EXPECT_EQ(*back, c);
}

TEST(FromMapTest, ReadsIntegralFloatsIntoIntegerFields) {
  // FromMap goes through JSON text, so this works only because 1000000.0 is written as 1000000. An
  // exponent form would be refused by an integer field, as 1e3 is in RejectsValuesOfTheWrongType.
  Map m{{"Datastore", Value(Map{{"StorageGCWatermark", 1000000.0}})}};
  Result<Config> c = FromMap(m);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Datastore.StorageGCWatermark, 1000000);
  Result<std::string> file = Marshal(Value(m));
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"StorageGCWatermark\": 1000000\n"), std::string::npos);
}

TEST(FromMapTest, Errors) {
  // The text "90" encodes without trouble and fails only on reading, so this error carries the
  // prefix; NaN below already fails at the encoding step and does not.
  Result<Config> c = FromMap(Map{{"Datastore", Value(Map{{"StorageGCWatermark", "90"}})}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "Failure to decode config: json: cannot decode string into field "
            "Datastore.StorageGCWatermark of type int64");
  // An encoding error is returned unchanged.
  c = FromMap(Map{{"Datastore", Value(Map{{"StorageGCWatermark", std::nan("")}})}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "json: cannot encode number NaN");
}

TEST(UnmarshalTest, MatchesKeysExactlyElseWithoutCaseAndIgnoresUnknown) {
  Config c;
  Error err = Unmarshal(R"({"identity":{"peerID":"p","PRIVKEY":"k","Extra":1},
      "DATASTORE":{"nosync":true,"storagegcwatermark":-9223372036854775808},
      "Unknown":[1,{"x":2}],
      "\u017fwarm":{"AddrFilters":["f"]},
      "Mounts":{"vune":"a","VUNE":"b"}} trailing garbage)",
                        &c);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.Identity.PeerID, "p");
  EXPECT_EQ(c.Identity.PrivKey, "k");
  EXPECT_TRUE(c.Datastore.NoSync);
  EXPECT_EQ(c.Datastore.StorageGCWatermark, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(c.Swarm.AddrFilters, (std::vector<std::string>{"f"}));
  // "vune" matches without case and stores "a"; the exact "VUNE" then overwrites it.
  EXPECT_EQ(c.Mounts.VUNE, "b");  // later members win
}

TEST(UnmarshalTest, NullsAndAbsentValues) {
  Config c;
  ASSERT_FALSE(Unmarshal("null", &c));
  EXPECT_EQ(c, Config());

  // Null and [] must stay distinct at each level: a null list is not held, while an empty one is
  // held with no elements. The same goes for entries inside the header map.
  ASSERT_FALSE(Unmarshal(R"({"Identity":null,"Bootstrap":[],"Gateway":{"PathPrefixes":null,
      "HTTPHeaders":{"A":null,"B":[]}},"Datastore":{"Type":null,"Params":null}})",
                         &c));
  EXPECT_EQ(c.Identity, Identity());
  ASSERT_TRUE(c.Bootstrap.has_value());
  EXPECT_TRUE(c.Bootstrap->empty());
  EXPECT_FALSE(c.Gateway.PathPrefixes.has_value());
  ASSERT_TRUE(c.Gateway.HTTPHeaders.has_value());
  EXPECT_FALSE(c.Gateway.HTTPHeaders->at("A").has_value());
  EXPECT_TRUE(c.Gateway.HTTPHeaders->at("B")->empty());
  EXPECT_FALSE(c.Datastore.Params.text.has_value());
  EXPECT_FALSE(c.Addresses.Swarm.has_value());
}

TEST(UnmarshalTest, KeepsParamsAsCompactTextInInputOrder) {
  Config c;
  ASSERT_FALSE(Unmarshal(R"({"Datastore":{"Params": { "b" : 1.50e0, "a" : [ 1 , "x" ], "b": 2 }}})",
                         &c));
  // The spaces are gone, but "1.50e0" and both "b" members remain, which a map could not have
  // kept.
  EXPECT_EQ(c.Datastore.Params.text, R"({"b":1.50e0,"a":[1,"x"],"b":2})");
  // The record is used again here, so this also shows that a second read replaces the earlier
  // text; a bare string keeps its quotes.
  ASSERT_FALSE(Unmarshal(R"({"Datastore":{"Params":"text"}})", &c));
  EXPECT_EQ(c.Datastore.Params.text, R"("text")");
}

TEST(UnmarshalTest, RejectsValuesOfTheWrongType) {
  // A number is quoted in the message when the field takes numbers but not this one: 1.5 has a
  // fraction, 1e3 has an exponent, and 9223372036854775808 is one above the int64 maximum. In
  // other mismatches the message names just the kind of value found.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"Datastore":{"NoSync":"true"}})",
       "json: cannot decode string into field Datastore.NoSync of type bool"},
      {R"({"Datastore":{"StorageGCWatermark":1.5}})",
       "json: cannot decode number 1.5 into field Datastore.StorageGCWatermark of type int64"},
      {R"({"Datastore":{"BloomFilterSize":1e3}})",
       "json: cannot decode number 1e3 into field Datastore.BloomFilterSize of type int64"},
      {R"({"Datastore":{"BloomFilterSize":9223372036854775808}})",
       "json: cannot decode number 9223372036854775808 into field Datastore.BloomFilterSize of "
       "type int64"},
      {R"({"Discovery":{"MDNS":{"Interval":"10"}}})",
       "json: cannot decode string into field Discovery.MDNS.Interval of type int64"},
      {R"({"Identity":{"PeerID":5}})",
       "json: cannot decode number into field Identity.PeerID of type string"},
      {R"({"Identity":"x"})", "json: cannot decode string into field Identity of type Identity"},
      {R"({"Bootstrap":{}})", "json: cannot decode object into field Bootstrap of type list of text"},
      {R"({"Bootstrap":["a",1]})", "json: cannot decode number into field Bootstrap of type string"},
      {R"({"API":{"HTTPHeaders":[]}})",
       "json: cannot decode array into field API.HTTPHeaders of type map of text lists"},
      {R"({"API":{"HTTPHeaders":{"X":"y"}}})",
       "json: cannot decode string into field API.HTTPHeaders.X of type list of text"},
      {"[1]", "json: cannot decode array into value of type Config"},
  };
  for (const Case& tc : cases) {
    // A new record for each case, because a failed read may leave the earlier one partly filled.
    Config c;
    Error err = Unmarshal(tc.input, &c);
    EXPECT_EQ(err.message(), tc.message) << tc.input;
  }
}

TEST(UnmarshalTest, RejectsInputThatIsNotJson) {
  // 1e400 is well-formed but too large for a double. It must fail for Config too, although "a" is
  // an unknown key there: ignored values are still checked.
  for (const char* input : {"", "   ", "{", "{\"a\":}", "nul", "{\"a\":1e400}", "\"\xff\""}) {
    Config c;
    EXPECT_TRUE(Unmarshal(input, &c)) << input;
    Map m;
    EXPECT_TRUE(Unmarshal(input, &m)) << input;
  }
  // One bracket more than the limit. The text is also unfinished, but the depth error has to come
  // first, before the reader gets to the end.
  std::string deep(json::kMaxDepth + 1, '[');
  Map m;
  EXPECT_EQ(Unmarshal(deep, &m).message(), "exceeded max depth");
}

TEST(UnmarshalTest, ReaderErrorsNeverShowTheTextBeingRead) {
  // Four ways to break a string in the middle of a private key: a raw control byte, invalid UTF-8,
  // an unknown escape and a missing end quote. The message must give the position without
  // repeating any of the key.
  for (const char* input : {"{\"Identity\":{\"PrivKey\":\"SECRET\x01\"}}",
                            "{\"Identity\":{\"PrivKey\":\"SECRET\xff\"}}",
                            "{\"Identity\":{\"PrivKey\":\"SECRET\\q\"}}",
                            "{\"Identity\":{\"PrivKey\":\"SECRET"}) {
    Config c;
    Error err = Unmarshal(input, &c);
    ASSERT_TRUE(err) << input;
    EXPECT_EQ(err.message().find("SECRET"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("line 1"), std::string::npos) << err.message();
  }
}

TEST(UnmarshalTest, PlainMapHoldsEveryNumberAsFloat) {
  // "kept" is there beforehand to show that reading adds to the map without clearing it. "a"
  // occurs twice and the later value wins. 18446744073709551616 is 2^64, too large for a 64-bit
  // integer but exact as a double.
  Map m{{"kept", Value("old")}};
  ASSERT_FALSE(Unmarshal(R"({"a":1,"b":[true,null,"s",-2.5,18446744073709551616],"c":{"d":{}},
      "a":2})",
                         &m));
  EXPECT_EQ(m.at("a"), Value(2.0));
  EXPECT_EQ(m.at("a").kind(), Value::Kind::kFloat);
  EXPECT_EQ(m.at("b"), Value(Value::List{true, nullptr, "s", -2.5, 18446744073709551616.0}));
  EXPECT_EQ(m.at("c"), Value(Map{{"d", Value(Map{})}}));
  EXPECT_EQ(m.at("kept"), Value("old"));
  EXPECT_STREQ(m.at("b").as_list()[0].TypeName(), "bool");
  EXPECT_STREQ(m.at("b").as_list()[2].TypeName(), "string");
  EXPECT_STREQ(m.at("a").TypeName(), "float64");

  Map untouched;
  ASSERT_FALSE(Unmarshal("null", &untouched));
  EXPECT_TRUE(untouched.empty());
  // The map from the null case is used again; a list is refused even when it is empty.
  EXPECT_EQ(Unmarshal("[]", &untouched).message(),
            "json: cannot decode array into value of type map");
}

TEST(PathTest, PathRootPathAndFilename) {
  ScopedEnv env;
  // With HOMEDRIVE unset the drive and path pair cannot be chosen, whatever HOMEPATH holds.
  env.Set("HOMEDRIVE", nullptr);
  env.Set("USERPROFILE", nullptr);
  env.Set("HOME", "/home/someone");
  env.Set("VUNE_PATH", "~/literal");
  // The "~" stays as it is, because only the built-in default goes through ExpandHome.
  EXPECT_EQ(*PathRoot(), "~/literal");
  EXPECT_EQ(*Filename(""), "~/literal/config");
  EXPECT_EQ(*Filename("/r/./x"), "/r/x/config");
  EXPECT_EQ(*Path("/r", "api"), "/r/api");
  // An empty variable counts the same as an unset one, so the default under HOME applies.
  env.Set("VUNE_PATH", "");
  EXPECT_EQ(*PathRoot(), "/home/someone/.vune");
  EXPECT_EQ(*Path("", "version"), "/home/someone/.vune/version");
  env.Set("HOME", nullptr);
  env.Set("USERPROFILE", "/profile");
  EXPECT_EQ(*Filename(""), "/profile/.vune/config");
}

TEST(ExpandHomeTest, Rules) {
  ScopedEnv env;
  env.Set("HOMEDRIVE", nullptr);
  env.Set("HOMEPATH", nullptr);
  env.Set("USERPROFILE", nullptr);
  env.Set("HOME", "/h");
  // "~" matters only as the first character, so "rel/~" is left alone. A backslash is accepted
  // after it but is not treated as a separator when joining, which gives "/h/\x". "~~" fails
  // because its second character is not a slash of either kind.
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {{"", ""},       {"rel/~", "rel/~"}, {"/abs", "/abs"}, {"~", "/h"},
               {"~/", "/h"},   {"~/a/../b", "/h/b"}, {"~\\x", "/h/\\x"}, {"~user/x", nullptr},
               {"~~", nullptr}};
  for (const Case& tc : cases) {
    Result<std::string> r = ExpandHome(tc.in);
    if (tc.out) {
      ASSERT_TRUE(r.ok()) << tc.in;
      EXPECT_EQ(*r, tc.out) << tc.in;
    } else {
      ASSERT_FALSE(r.ok()) << tc.in;
      EXPECT_EQ(r.error().message(), "cannot expand user-specific home dir");
    }
  }

  // HOMEDRIVE + HOMEPATH come first, then USERPROFILE, then HOME.
  env.Set("USERPROFILE", "/up");
  // HOME is still "/h" here, so this result proves that USERPROFILE is asked first.
  EXPECT_EQ(*ExpandHome("~/x"), "/up/x");
  env.Set("HOMEDRIVE", "/drive");
  EXPECT_EQ(*ExpandHome("~/x"), "/up/x");  // HOMEPATH still unset
  env.Set("HOMEPATH", "/path");
  // The two values are simply put one after the other, "/drive" + "/path", before "x" is joined
  // on.
  EXPECT_EQ(*ExpandHome("~/x"), "/drive/path/x");
}

TEST(ExpandHomeTest, FallsBackToTheUserDatabaseThenFails) {
  ScopedEnv env;
  for (const char* v : {"HOMEDRIVE", "HOMEPATH", "USERPROFILE", "HOME"}) env.Set(v, nullptr);
  Result<std::string> r = ExpandHome("~/x");
  // The running user has an entry in the user database (root in CI).
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The home directory depends on who runs the test, so only the end of the path is compared.
  EXPECT_EQ(r->substr(r->size() - 2), "/x");

  // Switching to an arbitrary user id needs root, so other users stop here with the first half
  // already checked.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
  // A process whose user id has no entry finds no home directory at all.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The switch is made in a child because it cannot be undone, and the test process has to stay
  // root. The child leaves through _exit so that it does not run the test program's exit handlers,
  // and reports by exit code: 0 as expected, 1 wrong result, 2 could not switch.
  if (pid == 0) {
    // The real id must change, not just the effective one, because the home lookup uses getuid.
    if (::setresuid(54321, 54321, 54321) != 0) ::_exit(2);
    Result<std::string> child = ExpandHome("~/x");
    bool expected = !child.ok() &&
                    child.error().message() == "HOMEDRIVE, HOMEPATH, and USERPROFILE are blank";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vune::config
