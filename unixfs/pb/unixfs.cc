/*
 * Decodes the Data message with the protowire reader and uses the generated protobuf code for the
 * enumeration's descriptor and for text output. Init fills two lookup tables from that descriptor,
 * and the enumeration's String and UnmarshalJSON search them, so it has to run first.
 * Data::Unmarshal clears the record, dispatches on each field number and checks for Type at the
 * end. Data::String copies the record into a generated message and prints that.
 */
#include "unixfs/pb/unixfs.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "protowire/protowire.h"
#include "unixfs/pb/unixfs.pb.h"

namespace vune::unixfs::pb {

namespace {

constexpr const char kEnumName[] = "Data_DataType";

NoDestructor<std::map<int32_t, std::string>> name_table;
NoDestructor<std::map<std::string, int32_t>> value_table;

// ---- quoting of texts in error messages (QuoteStyle::kGraphic)

// The text between back quotes when it can stand there (no back quote, no
// control character other than tab, valid UTF-8 without a byte-order mark),
// else its quoted form.
std::string QuoteRaw(std::string_view s) {
  // One unsuitable character sends the whole text to Quote, since the back-quoted form has no
  // escapes. A width of 0 must leave the loop too, because removing an empty prefix would never
  // shorten rest.
  for (std::string_view rest = s; !rest.empty();) {
    char32_t r = 0;
    const size_t width = utf8::DecodeRune(rest, &r);
    if (width == 0 || r == 0xfeff || r == U'`' || r == 0x7f || (r < U' ' && r != U'\t')) {
      return Quote(s, QuoteStyle::kGraphic);
    }
    rest.remove_prefix(width);
  }
  std::string out = "`";
  out.append(s);
  out.push_back('`');
  return out;
}

// ---- decoding

// Field 4, repeated: one varint per value, or (wire type 2) all of them
// packed into one length-delimited field.
Error ReadBlocksizes(protowire::Reader* r, const protowire::Key& key, std::vector<uint64_t>* out) {
  uint64_t v;
  // The bytes 20 05 20 07 arrive as two calls with one value each, 22 02 05 07 as a single call.
  // Both append 5 and 7 to the same vector, so the two forms may mix in one message.
  if (key.wire_type() != protowire::kBytes) {
    if (Error e = r->ReadVarintField(key, "Blocksizes", &v)) return e;
    out->push_back(v);
    return Error();
  }
  std::string_view packed;
  if (Error e = r->ReadLengthDelimited(&packed)) return e;
  // A separate reader bounded by the payload keeps a truncated last varint from running on into
  // the field that follows.
  protowire::Reader pr(packed, protowire::VarintRule::kTenBytes);
  while (!pr.AtEnd()) {
    if (Error e = pr.ReadVarint(&v)) return e;
    out->push_back(v);
  }
  return Error();
}

}  // namespace

void Init() {
  static InitOnce once;
  once.Run([] {
    protowire::Init();
    // Touching the generated descriptor makes the runtime register the schema.
    const google::protobuf::EnumDescriptor* d = ::unixfs::pb::Data_DataType_descriptor();
    if (d == nullptr || d->full_name() != "unixfs.pb.Data_DataType" ||
        google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
            "unixfs.pb.Data_DataType") != d) {
      Abort("unixfs.pb: enumeration unixfs.pb.Data_DataType is not registered");
    }
    for (int i = 0; i < d->value_count(); ++i) {
      const google::protobuf::EnumValueDescriptor* v = d->value(i);
      // emplace keeps an existing entry, so if two names shared a number, the number would map to
      // the one declared first while both names stayed in value_table.
      name_table->emplace(v->number(), v->name());
      value_table->emplace(v->name(), v->number());
    }
  });
}

const std::map<int32_t, std::string>& Data_DataType_name() { return *name_table; }
const std::map<std::string, int32_t>& Data_DataType_value() { return *value_table; }

std::string String(Data_DataType t) {
  auto it = name_table->find(t);
  return it != name_table->end() ? it->second : std::to_string(static_cast<int32_t>(t));
}

Error UnmarshalJSON(std::string_view json, Data_DataType* t) {
  if (!json.empty() && json[0] == '"') {
    std::string name;
    try {
      nlohmann::json j = nlohmann::json::parse(json.begin(), json.end());
      name = j.get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      return Error::New(e.what());
    }
    auto it = value_table->find(name);
    if (it == value_table->end()) {
      return Error::Format("unrecognized enum %s value %s", kEnumName,
                           Quote(name, QuoteStyle::kGraphic).c_str());
    }
    *t = static_cast<Data_DataType>(it->second);
    return Error();
  }
  // With exceptions off, malformed text gives a discarded value, which matches none of the
  // branches below and leaves ok false.
  nlohmann::json j =
      nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  int64_t v = 0;
  bool ok = false;
  if (j.is_null()) {
    ok = true;
  } else if (j.is_number_unsigned()) {
    // The range is checked while the value is still unsigned, since a number from 2^63 up would
    // turn negative in the cast. 2147483647 passes and 2147483648 is refused.
    const auto u = j.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    v = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    v = j.get<int64_t>();
    ok = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  }
  if (!ok)
    return Error::Format("cannot unmarshal %s into enum %s", QuoteRaw(json).c_str(), kEnumName);
  *t = static_cast<Data_DataType>(v);
  return Error();
}

void Data::Reset() {
  Type.reset();
  Data.clear();
  Filesize.reset();
  Blocksizes.clear();
  XXX_unrecognized.clear();
}

Error Data::Unmarshal(std::string_view in) {
  // Blocksizes and XXX_unrecognized are only appended to while decoding, so values left from an
  // earlier call would otherwise mix with the new ones.
  Reset();
  protowire::Reader r(in, protowire::VarintRule::kTenBytes);
  Error err = r.ReadFields([&r, this](const protowire::Key& key) {
    uint64_t v;
    // A repeated field 1, 2 or 3 replaces the earlier value, so the last one wins, while field 4
    // accumulates.
    switch (key.number()) {
      case 1:
        if (Error e = r.ReadVarintField(key, "Type", &v)) return e;
        // The low 32 bits, signed; the value need not have a name.
        Type = static_cast<Data_DataType>(static_cast<int32_t>(static_cast<uint32_t>(v)));
        return Error();
      case 2: {
        std::string_view b;
        if (Error e = r.ReadBytesField(key, "Data", &b)) return e;
        Data.assign(b);
        return Error();
      }
      case 3:
        if (Error e = r.ReadVarintField(key, "Filesize", &v)) return e;
        Filesize = v;
        return Error();
      case 4:
        return ReadBlocksizes(&r, key, &Blocksizes);
      default:
        return r.KeepUnknownField(key, "Data", &XXX_unrecognized);
    }
  });
  if (err) return err;
  // Fields may come in any order, so this can be judged only after the last one. The optional
  // tells an absent Type from Data_Raw, which is 0.
  if (!Type) return Error::New("proto: required field \"Type\" not set");
  return Error();
}

std::string Data::String() const {
  ::unixfs::pb::Data g;
  google::protobuf::UnknownFieldSet* unknown = g.mutable_unknown_fields();
  if (Type) {
    if (::unixfs::pb::Data_DataType_IsValid(*Type)) {
      g.set_type(static_cast<::unixfs::pb::Data_DataType>(static_cast<int32_t>(*Type)));
    } else {
      // Shown the way the runtime shows a value it does not know.
      unknown->AddVarint(1, static_cast<uint64_t>(static_cast<int64_t>(*Type)));
    }
  }
  // An absent Data and a present but empty one look the same in the record, so neither is printed.
  if (!Data.empty()) g.set_data(Data);
  if (Filesize) g.set_filesize(*Filesize);
  for (uint64_t b : Blocksizes) g.add_blocksizes(b);
  if (!XXX_unrecognized.empty()) {
    // Parsing into a separate set keeps a failure partway from leaving some fields in unknown; the
    // raw bytes then appear whole under number 0.
    google::protobuf::UnknownFieldSet extra;
    if (extra.ParseFromArray(XXX_unrecognized.data(), static_cast<int>(XXX_unrecognized.size()))) {
      unknown->MergeFrom(extra);
    } else {
      unknown->AddLengthDelimited(0, XXX_unrecognized);
    }
  }
  return g.ShortDebugString();
}

}  // namespace vune::unixfs::pb
