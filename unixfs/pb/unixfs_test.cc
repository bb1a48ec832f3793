/*
 * Checks the name tables, the JSON reader, the wire decoder and the text form, first against
 * tables of exact results and then against the parser generated from the schema. The tables build
 * inputs byte by byte with B() and Varint() and compare the record through the one-line form of
 * Show(). The differential tests send table, random and serialized inputs through
 * CheckAgainstGenerated(), which compares fields where both parsers accept and counts those cases,
 * so that the tests can demand a minimum of real comparisons.
 */
#include "unixfs/pb/unixfs.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "protowire/protowire.h"
#include "unixfs/pb/unixfs.pb.h"

namespace vune::unixfs::pb {
namespace {

// Takes ints so that bytes above 0x7f and character literals can stand in one list without a
// narrowing error.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Used for keys and lengths as well as values; ~0ull gives the longest form, ten bytes.
std::string Varint(uint64_t v) {
  std::string s;
  protowire::AppendVarint(&s, v);
  return s;
}

class UnixfsPbTest : public testing::Test {
 protected:
  // Runs before each test of the fixture, which is fine because repeated calls of Init() return at
  // once.
  void SetUp() override { Init(); }
};

TEST_F(UnixfsPbTest, EnumRegisteredUnderItsNameWithBothTables) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("unixfs.pb.Data_DataType");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->value_count(), 5);
  // The enumeration is registered at package level with an underscore in its name, not nested in
  // the message Data.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("unixfs.pb.Data.DataType"),
            nullptr);
  const std::map<int32_t, std::string> names = {
      {0, "Raw"}, {1, "Directory"}, {2, "File"}, {3, "Metadata"}, {4, "Symlink"}};
  EXPECT_EQ(Data_DataType_name(), names);
  // Checks that the second table inverts the first; the size check after it rules out extra names.
  for (const auto& [v, n] : names) EXPECT_EQ(Data_DataType_value().at(n), v);
  EXPECT_EQ(Data_DataType_value().size(), 5u);
}

// Covers the five names, then the fallback to decimal digits just past the last name, for negative
// numbers and at the lower limit.
TEST_F(UnixfsPbTest, StringOfValues) {
  struct Case {
    int32_t v;
    const char* want;
  } cases[] = {{0, "Raw"}, {1, "Directory"}, {2, "File"}, {3, "Metadata"}, {4, "Symlink"},
               {5, "5"},   {9, "9"},         {-1, "-1"},  {INT32_MIN, "-2147483648"}};
  for (const Case& c : cases) EXPECT_EQ(String(static_cast<Data_DataType>(c.v)), c.want);
}

TEST_F(UnixfsPbTest, UnmarshalJSON) {
  // Rows that start with a quote test the lookup by name, the others the number path. The messages
  // also pin down the quoting: back quotes where the text allows them, double quotes with escapes
  // for a back quote, a line feed or an invalid byte.
  struct Case {
    std::string in;
    int32_t want;       // value after success
    std::string error;  // exact error text; "json" for any JSON decoder error
  } cases[] = {
      {"\"Symlink\"", 4, ""},
      {"\"Raw\"", 0, ""},
      {" \"File\" ", 0, "cannot unmarshal ` \"File\" ` into enum Data_DataType"},  // not a string first
      {"7", 7, ""},
      {"-1", -1, ""},
      {" 3\n", 3, ""},
      {"null", 0, ""},
      {"2147483647", INT32_MAX, ""},
      {"-2147483648", INT32_MIN, ""},
      {"\"Socket\"", 0, "unrecognized enum Data_DataType value \"Socket\""},
      {"\"\"", 0, "unrecognized enum Data_DataType value \"\""},
      {"\"a\\\"b\\\\c\"", 0, "unrecognized enum Data_DataType value \"a\\\"b\\\\c\""},
      {"\"x\\u0001\\n\\t\"", 0, "unrecognized enum Data_DataType value \"x\\x01\\n\\t\""},
      {"\"\\u00e9\\u200b\\u00a0\"", 0, "unrecognized enum Data_DataType value \"\xc3\xa9\\u200b\\u00a0\""},
      {"\"\\ud83d\\ude00\"", 0, "unrecognized enum Data_DataType value \"\xf0\x9f\x98\x80\""},
      {"\"Sym", 0, "json"},
      {"\"a\" x", 0, "json"},
      {"", 0, "cannot unmarshal `` into enum Data_DataType"},
      {"2147483648", 0, "cannot unmarshal `2147483648` into enum Data_DataType"},
      {"-2147483649", 0, "cannot unmarshal `-2147483649` into enum Data_DataType"},
      {"1.5", 0, "cannot unmarshal `1.5` into enum Data_DataType"},
      {"1e2", 0, "cannot unmarshal `1e2` into enum Data_DataType"},
      {"true", 0, "cannot unmarshal `true` into enum Data_DataType"},
      {"Directory", 0, "cannot unmarshal `Directory` into enum Data_DataType"},
      {"\t[1]", 0, "cannot unmarshal `\t[1]` into enum Data_DataType"},
      {"`1`", 0, "cannot unmarshal \"`1`\" into enum Data_DataType"},
      {"1\n", 1, ""},
      {"x\n", 0, "cannot unmarshal \"x\\n\" into enum Data_DataType"},
      {"\xff", 0, "cannot unmarshal \"\\xff\" into enum Data_DataType"},
  };
  for (const Case& c : cases) {
    // No successful row expects 42, so the value shows both a success that forgot to store its
    // result and an error that changed it.
    Data_DataType t = static_cast<Data_DataType>(42);
    Error e = UnmarshalJSON(c.in, &t);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.in << ": " << e.message();
      EXPECT_EQ(t, c.want) << c.in;
      continue;
    }
    ASSERT_TRUE(e) << c.in;
    // The wording belongs to the JSON library, so the test looks only for a word that its messages
    // contain.
    if (c.error == "json") {
      EXPECT_NE(e.message().find("json"), std::string::npos) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error) << c.in;
    }
    EXPECT_EQ(t, 42) << "value changed on error: " << c.in;
  }
}

// The decoded record in one line, for comparisons.
std::string Show(const Data& d) {
  // Absent optionals print as nil, which keeps a missing filesize apart from a filesize of 0. Type
  // is printed as a number, so unnamed values show too.
  std::string s = "Type=" + (d.Type ? std::to_string(*d.Type) : std::string("nil"));
  s += " Data=" + d.Data;
  s += " filesize=" + (d.Filesize ? std::to_string(*d.Filesize) : std::string("nil"));
  s += " blocksizes=";
  // Each value is followed by a comma, the last one included, hence "5,7," in the expected texts.
  for (uint64_t b : d.Blocksizes) s += std::to_string(b) + ",";
  s += " unknown=" + std::to_string(d.XXX_unrecognized.size());
  return s;
}

// A key byte is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x12
// field 2 with a length, 0x22 field 4 packed, and 0x2b and 0x2c open and close a group of field 5.
TEST_F(UnixfsPbTest, DecodeTable) {
  // The unknown count includes keys: 28 07 is 2 bytes, 31 with eight bytes is 9, and 3d with four
  // bytes is 5, which makes 16. The row with 2^32 + 2 expects 2, since Type keeps the low 32 bits.
  struct Case {
    std::string in;
    std::string want;  // Show() of the record, or the error text
  } cases[] = {
      {B({0x08, 0x01}), "Type=1 Data= filesize=nil blocksizes= unknown=0"},
      {B({0x08, 0x02, 0x12, 0x03, 'a', 'b', 'c', 0x18, 0x03}), "Type=2 Data=abc filesize=3 blocksizes= unknown=0"},
      {B({0x08, 0x09}), "Type=9 Data= filesize=nil blocksizes= unknown=0"},
      {B({0x08}) + Varint(~0ull), "Type=-1 Data= filesize=nil blocksizes= unknown=0"},
      {B({0x08}) + Varint((1ull << 32) + 2), "Type=2 Data= filesize=nil blocksizes= unknown=0"},
      {B({0x08, 0x01, 0x08, 0x03, 0x12, 0x01, 'x', 0x12, 0x01, 'y'}),
       "Type=3 Data=y filesize=nil blocksizes= unknown=0"},
      {B({0x08, 0x01, 0x20, 0x05, 0x20, 0x07}), "Type=1 Data= filesize=nil blocksizes=5,7, unknown=0"},
      {B({0x08, 0x01, 0x22, 0x02, 0x05, 0x07}), "Type=1 Data= filesize=nil blocksizes=5,7, unknown=0"},
      {B({0x20, 0x01, 0x22, 0x03, 0x02, 0x80, 0x01, 0x22, 0x00, 0x08, 0x00}),
       "Type=0 Data= filesize=nil blocksizes=1,2,128, unknown=0"},
      {B({0x28, 0x07, 0x08, 0x01, 0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x3d, 1, 2, 3, 4}),
       "Type=1 Data= filesize=nil blocksizes= unknown=16"},
      {B({0x2b, 0x08, 0x01, 0x2c, 0x08, 0x04}), "Type=4 Data= filesize=nil blocksizes= unknown=4"},
      {B({0x12, 0x00}), "proto: required field \"Type\" not set"},
      {"", "proto: required field \"Type\" not set"},
      {B({0x0a, 0x02, 0x08, 0x01}), "proto: wrong wireType = 2 for field Type"},
      {B({0x0a, 0x08, 0x01, 0x10, 0x80, 0x02, 0x1d, 1, 2, 3, 4}), "proto: wrong wireType = 2 for field Type"},
      {B({0x08, 0x01, 0x15, 1, 2, 3, 4}), "proto: wrong wireType = 5 for field Data"},
      {B({0x08, 0x01, 0x1a, 0x00}), "proto: wrong wireType = 2 for field Filesize"},
      {B({0x08, 0x01, 0x25, 1, 2, 3, 4}), "proto: wrong wireType = 5 for field Blocksizes"},
      {B({0x00, 0x01}), "proto: Data: illegal tag 0 (wire type 0)"},
      {B({0x08, 0x01, 0x2c}), "proto: Data: wiretype end group for non-group"},
      {B({0x08, 0x01, 0x2e}), "proto: illegal wireType 6"},
      {B({0x08, 0x01, 0x2b, 0x08}), "unexpected EOF"},
      {B({0x08}), "unexpected EOF"},
      {B({0x08, 0x01, 0x12, 0x05, 'a'}), "unexpected EOF"},
      {B({0x08, 0x01, 0x12}) + Varint(~0ull), "unexpected EOF"},
      {B({0x08, 0x01, 0x22, 0x01, 0x80}), "unexpected EOF"},
      {B({0x08}) + std::string(10, '\xff') + B({0x01}), "proto: integer overflow"},
  };
  for (const Case& c : cases) {
    Data d;
    Error e = d.Unmarshal(c.in);
    // Error text and record share one expected string, so a row that should fail but decodes shows
    // its record in the failure message.
    EXPECT_EQ(e ? e.message() : Show(d), c.want) << testing::PrintToString(c.in);
  }
}

TEST_F(UnixfsPbTest, UnmarshalStartsFromAnEmptyRecordAndPrintsNothing) {
  Data d;
  // Sets all five members, so that anything left over would show after the second decode, which
  // carries a Type alone.
  ASSERT_FALSE(d.Unmarshal(B({0x08, 0x02, 0x12, 0x01, 'a', 0x18, 0x01, 0x20, 0x01, 0x28, 0x01})));
  ASSERT_FALSE(d.Unmarshal(B({0x08, 0x01})));
  EXPECT_EQ(Show(d), "Type=1 Data= filesize=nil blocksizes= unknown=0");
  d.Reset();
  EXPECT_EQ(Show(d), "Type=nil Data= filesize=nil blocksizes= unknown=0");

  testing::internal::CaptureStderr();
  // An Error that tests true is a failure: the first input lacks Type, the second gives it the
  // wrong wire type. Neither may write to stderr.
  EXPECT_TRUE(d.Unmarshal(B({0x12, 0x00})));
  EXPECT_TRUE(d.Unmarshal(B({0x0a, 0x00})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(UnixfsPbTest, CompactTextForm) {
  Data d;
  d.Type = Data_File;
  d.Data = "abc";
  d.Filesize = 3;
  d.Blocksizes = {5, 7};
  // Fields appear in order of their numbers, and a repeated field prints its name once per value.
  EXPECT_EQ(d.String(), "Type: File Data: \"abc\" filesize: 3 blocksizes: 5 blocksizes: 7");
  Data u;
  ASSERT_FALSE(u.Unmarshal(B({0x08, 0x09, 0x28, 0x07})));
  // The unnamed Type is added to the unknown fields before the kept bytes are merged in, so it
  // comes first.
  EXPECT_EQ(u.String(), "1: 9 5: 7");
  EXPECT_EQ(Data().String(), "");

  // A group closed by another field number is kept by our reader but is not
  // a field set the runtime can parse: its bytes are shown whole.
  Data g;
  // 2b opens a group of field 5 and 34 closes one of field 6. The kept bytes 2b 08 01 34 print as
  // a plus sign, \010, \001 and the digit 4.
  ASSERT_FALSE(g.Unmarshal(B({0x08, 0x00, 0x2b, 0x08, 0x01, 0x34})));
  testing::internal::CaptureStderr();
  EXPECT_EQ(g.String(), "Type: Raw 0: \"+\\010\\0014\"");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- differential test against the generated parser

// Where both our reader and the generated parser accept an input, the
// decoded fields agree. The generated parser files a Type value without a
// name among its unknown fields (proto2 enums are closed), so Type is
// compared only when our value has a name.
struct Agreement {
  // Inputs that both parsers accepted. Without this count a test could pass with nothing compared.
  int both = 0;
  // The part of those inputs whose Type has a name and was compared as well.
  int compared_type = 0;
};

void CheckAgainstGenerated(const std::string& in, Agreement* agreement) {
  Data ours;
  const bool ours_ok = !ours.Unmarshal(in);
  ::unixfs::pb::Data theirs;
  // The partial parse, with the check for required fields made separately, avoids the error the
  // runtime logs when a full parse finds Type missing.
  const bool theirs_ok = theirs.ParsePartialFromString(in) && theirs.IsInitialized();
  // An input accepted by one side alone is passed over without a failure, so callers have to check
  // the counts.
  if (!ours_ok || !theirs_ok) return;
  ++agreement->both;
  const std::string where = testing::PrintToString(in);
  // Type can be dereferenced here, because a successful Unmarshal guarantees that it is set.
  if (Data_DataType_name().count(*ours.Type)) {
    ++agreement->compared_type;
    EXPECT_EQ(static_cast<int32_t>(theirs.type()), static_cast<int32_t>(*ours.Type)) << where;
  }
  // Presence of data is not compared, as our record holds absent and empty data alike.
  EXPECT_EQ(theirs.data(), ours.Data) << where;
  EXPECT_EQ(theirs.has_filesize(), ours.Filesize.has_value()) << where;
  if (ours.Filesize) {
    EXPECT_EQ(theirs.filesize(), *ours.Filesize) << where;
  }
  EXPECT_EQ(std::vector<uint64_t>(theirs.blocksizes().begin(), theirs.blocksizes().end()), ours.Blocksizes)
      << where;
}

// The last row spells the key 08 in three bytes, 88 80 00, followed by the value 2; both parsers
// have to accept the longer form.
TEST_F(UnixfsPbTest, AgreesWithGeneratedParserOnATable) {
  const std::vector<std::string> inputs = {
      B({0x08, 0x01}),
      B({0x08, 0x02, 0x12, 0x03, 'a', 'b', 'c', 0x18, 0x03}),
      B({0x08, 0x01, 0x20, 0x05, 0x20, 0x07}),
      B({0x08, 0x01, 0x22, 0x02, 0x05, 0x07}),
      B({0x08, 0x01, 0x22, 0x02, 0x05, 0x07, 0x20, 0x09}),
      B({0x08, 0x04, 0x08, 0x02}),
      B({0x08, 0x04, 0x08, 0x09}),  // generated keeps 4, files 9 as unknown
      B({0x12, 0x01, 'x', 0x08, 0x00, 0x12, 0x01, 'y'}),
      B({0x08, 0x03, 0x28, 0x07, 0x2b, 0x08, 0x01, 0x2c, 0x31, 1, 2, 3, 4, 5, 6, 7, 8}),
      B({0x08, 0x02, 0x18}) + Varint(~0ull),
      B({0x88, 0x80, 0x00, 0x02}),  // non-shortest key
  };
  Agreement a;
  for (const std::string& in : inputs) CheckAgainstGenerated(in, &a);
  // Each row must be accepted by both sides; one that was rejected would otherwise go unnoticed.
  EXPECT_EQ(a.both, static_cast<int>(inputs.size()));
}

TEST_F(UnixfsPbTest, AgreesWithGeneratedParserOnRandomInputs) {
  // The fixed seed repeats the same inputs on each run of a build, so a failure can be reproduced.
  std::mt19937_64 rng(0x5eed);
  // Gives 0 to n - 1 and needs n above zero, which is why the calls with in.size() test for an
  // empty string first.
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto small_value = [&]() -> uint64_t {
    switch (pick(4)) {
      case 0: return pick(6);
      case 1: return pick(300);
      case 2: return rng();
      // Shifting by 0 to 63 bits spreads the values over short and long varints; a plain 64-bit
      // random number is nearly always nine or ten bytes long.
      default: return rng() >> pick(64);
    }
  };
  auto field = [&](std::string* out) {
    // Fields 1 and 4 are listed twice to come up more often. 536870911 is 2^29 - 1, the highest
    // legal field number, and 0 is one that our reader must reject.
    static const uint64_t numbers[] = {1, 1, 2, 3, 4, 4, 5, 6, 100, 536870911, 0};
    const uint64_t number = numbers[pick(std::size(numbers))];
    int wire_type;
    switch (number) {
      case 1: case 3: wire_type = 0; break;
      case 2: wire_type = 2; break;
      case 4: wire_type = pick(2) ? 0 : 2; break;
      default: wire_type = static_cast<int>(pick(6));
    }
    // One key in twenty gets a type from 0 to 7 drawn afresh, which brings in the illegal types 6
    // and 7 and wrong types for known fields.
    if (pick(20) == 0) wire_type = static_cast<int>(pick(8));  // sometimes the wrong one
    *out += Varint(number << 3 | wire_type);
    switch (wire_type) {
      case 0: *out += Varint(small_value()); break;
      case 1: for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(rng())); break;
      case 2: {
        std::string payload;
        // Random bytes would often break the packed form, so field 4 gets 0 to 3 whole varints;
        // other fields take up to seven arbitrary bytes.
        if (number == 4) {
          for (uint64_t i = pick(4); i > 0; --i) payload += Varint(small_value());
        } else {
          payload.resize(pick(8));
          for (char& c : payload) c = static_cast<char>(rng());
        }
        *out += Varint(payload.size()) + payload;
        break;
      }
      // The start key is already written, so this adds one inner field and the matching end key:
      // for number 5 the whole group is 2b 08 01 2c.
      case 3: *out += B({0x08, 0x01}) + Varint(number << 3 | 4); break;
      case 5: for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(rng())); break;
      default: break;  // 4, 6, 7: the key alone
    }
  };
  Agreement a;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    // Three inputs in four start with a Type from 0 to 5, where 5 has no name. Without one, both
    // parsers would mostly reject the input and compare nothing.
    if (pick(4)) in = B({0x08}) + Varint(pick(6));  // most inputs hold a Type
    for (uint64_t i = pick(6); i > 0; --i) field(&in);
    // The new size is below the old one, so at least one byte goes and the string may become
    // empty; the next line therefore tests for that again.
    if (!in.empty() && pick(10) == 0) in.resize(pick(in.size()));           // truncate
    if (!in.empty() && pick(10) == 0) in[pick(in.size())] ^= static_cast<char>(1 << pick(8));  // flip a bit
    CheckAgainstGenerated(in, &a);
  }
  // Messages written by the generated serializer decode to the same fields.
  for (int iter = 0; iter < 2000; ++iter) {
    ::unixfs::pb::Data g;
    // Draws 0 to 4, the named values, because the generated setter accepts no others.
    g.set_type(static_cast<::unixfs::pb::Data_DataType>(pick(5)));
    if (pick(2)) g.set_data(std::string(pick(40), static_cast<char>(rng())));
    if (pick(2)) g.set_filesize(small_value());
    for (uint64_t i = pick(5); i > 0; --i) g.add_blocksizes(small_value());
    CheckAgainstGenerated(g.SerializeAsString(), &a);
  }
  // The serialized messages can add at most 2000 to each count, so more than 4000 must come from
  // the random inputs.
  EXPECT_GT(a.both, 6000);
  EXPECT_GT(a.compared_type, 6000);
}

}  // namespace
}  // namespace vune::unixfs::pb
