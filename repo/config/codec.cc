// The record codec: the Config record and plain maps read from and written
// as the JSON of the configuration file.
#include <functional>
#include <limits>
#include <type_traits>

#include "base/utf8.h"
#include "json/json.h"
#include "repo/config/config.h"

namespace vune::config {

using json::IndentWriter;
using json::Node;

namespace {

// ---- Field tables -------------------------------------------------------------
//
// Each record lists its fields once, in declaration order; the reader and the
// writer both walk these lists.

enum FieldFlags { kNone = 0, kOmitEmpty = 1 };

// Each overload passes the visitor a JSON key, a reference to the field, and flags where needed.
// FieldCollector uses the calls to build its list of decoders and FieldWriter to write members, so
// the order here is also the order of keys in the output. A field left out of its list is neither
// read nor written.
template <class V>
void VisitFields(Identity& s, V& v) {
  v("PeerID", s.PeerID);
  // An empty key is left out of the output altogether, where the other text fields are written as
  // "".
  v("PrivKey", s.PrivKey, kOmitEmpty);
}
template <class V>
void VisitFields(Datastore& s, V& v) {
  v("Type", s.Type);
  v("Path", s.Path);
  v("StorageMax", s.StorageMax);
  v("StorageGCWatermark", s.StorageGCWatermark);
  v("GCPeriod", s.GCPeriod);
  v("Params", s.Params);
  v("NoSync", s.NoSync);
  v("HashOnRead", s.HashOnRead);
  v("BloomFilterSize", s.BloomFilterSize);
}
template <class V>
void VisitFields(Addresses& s, V& v) {
  v("Swarm", s.Swarm);
  v("API", s.API);
  v("Gateway", s.Gateway);
}
template <class V>
void VisitFields(Mounts& s, V& v) {
  v("VUNE", s.VUNE);
  v("VUNS", s.VUNS);
  v("FuseAllowOther", s.FuseAllowOther);
}
template <class V>
void VisitFields(MDNS& s, V& v) {
  v("Enabled", s.Enabled);
  v("Interval", s.Interval);
}
template <class V>
void VisitFields(Discovery& s, V& v) {
  // The field is itself a record, so reading and writing recurse into its own VisitFields.
  v("MDNS", s.MDNS);
}
template <class V>
void VisitFields(Vuns& s, V& v) {
  v("RepublishPeriod", s.RepublishPeriod);
  v("RecordLifetime", s.RecordLifetime);
  v("ResolveCacheSize", s.ResolveCacheSize);
}
template <class V>
void VisitFields(Tour& s, V& v) {
  v("Last", s.Last);
}
template <class V>
void VisitFields(Gateway& s, V& v) {
  v("HTTPHeaders", s.HTTPHeaders);
  v("RootRedirect", s.RootRedirect);
  v("Writable", s.Writable);
  v("PathPrefixes", s.PathPrefixes);
}
template <class V>
void VisitFields(SupernodeClientConfig& s, V& v) {
  v("Servers", s.Servers);
}
template <class V>
void VisitFields(API& s, V& v) {
  v("HTTPHeaders", s.HTTPHeaders);
}
template <class V>
void VisitFields(SwarmConfig& s, V& v) {
  v("AddrFilters", s.AddrFilters);
}
template <class V>
void VisitFields(Reprovider& s, V& v) {
  v("Interval", s.Interval);
}
template <class V>
void VisitFields(Config& s, V& v) {
  v("Identity", s.Identity);
  v("Datastore", s.Datastore);
  v("Addresses", s.Addresses);
  v("Mounts", s.Mounts);
  v("Discovery", s.Discovery);
  v("Vuns", s.Vuns);
  v("Bootstrap", s.Bootstrap);
  v("Tour", s.Tour);
  v("Gateway", s.Gateway);
  v("SupernodeRouting", s.SupernodeRouting);
  v("API", s.API);
  v("Swarm", s.Swarm);
  v("Reprovider", s.Reprovider);
}

// Record type names for messages.
const char* RecordName(const Identity&) { return "Identity"; }
const char* RecordName(const Datastore&) { return "Datastore"; }
const char* RecordName(const Addresses&) { return "Addresses"; }
const char* RecordName(const Mounts&) { return "Mounts"; }
const char* RecordName(const MDNS&) { return "MDNS"; }
const char* RecordName(const Discovery&) { return "Discovery"; }
const char* RecordName(const Vuns&) { return "Vuns"; }
const char* RecordName(const Tour&) { return "Tour"; }
const char* RecordName(const Gateway&) { return "Gateway"; }
const char* RecordName(const SupernodeClientConfig&) { return "SupernodeClientConfig"; }
const char* RecordName(const API&) { return "API"; }
const char* RecordName(const SwarmConfig&) { return "SwarmConfig"; }
const char* RecordName(const Reprovider&) { return "Reprovider"; }
const char* RecordName(const Config&) { return "Config"; }

// A type counts as a record once it has a RecordName overload. That selects the record forms of
// Decode and FieldWriter::Write, which call VisitFields, so a new record type needs both
// functions.
template <class S>
concept Record = requires(S& s) {
  RecordName(s);
};

// ---- Reading into a record ----------------------------------------------------

// Key folding for the case-insensitive field match: ASCII letters to lower
// case, and the two non-ASCII letters whose simple case folding reaches an
// ASCII letter (KELVIN SIGN to "k", LATIN SMALL LETTER LONG S to "s").
std::string FoldKey(std::string_view s) {
  // "PEERID" and "PeerID" both become "peerid". Other non-ASCII letters are copied unchanged, so
  // they match only byte for byte.
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = utf8::DecodeRune(s, &r);
    if (n == 0) {  // not UTF-8: the byte stays as it is
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (r == 0x212a) {
      out.push_back('k');
    } else if (r == 0x17f) {
      out.push_back('s');
    } else if (r >= U'A' && r <= U'Z') {
      out.push_back(static_cast<char>(r - U'A' + U'a'));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// An empty path means the top-level value, which has no field to name.
Error TypeError(const std::string& what, const std::string& path, const char* type) {
  if (path.empty()) {
    return Error::Format("json: cannot decode %s into value of type %s", what.c_str(), type);
  }
  return Error::Format("json: cannot decode %s into field %s of type %s", what.c_str(),
                       path.c_str(), type);
}

// Extends the dotted path used in error messages: "Discovery.MDNS" and "Enabled" give
// "Discovery.MDNS.Enabled". At the root there is no leading dot.
std::string Sub(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Scalar fields: a null leaves the field as it is.
Error Decode(const Node& n, std::string& out, const std::string& path) {
  if (n.type == Node::Type::kNull) return Error();
  if (n.type != Node::Type::kString) return TypeError(n.KindName(), path, "string");
  out = n.text;
  return Error();
}

Error Decode(const Node& n, bool& out, const std::string& path) {
  if (n.type == Node::Type::kNull) return Error();
  if (n.type != Node::Type::kBool) return TypeError(n.KindName(), path, "bool");
  out = n.b;
  return Error();
}

// Only a number written without fraction or exponent and within the 64-bit
// range fits an integer field.
Error Decode(const Node& n, int64_t& out, const std::string& path) {
  switch (n.type) {
    case Node::Type::kNull:
      return Error();
    case Node::Type::kInt:
      out = n.i;
      return Error();
    case Node::Type::kUint:
      // 9223372036854775807 is the largest value accepted; one more no longer fits int64_t and is
      // refused instead of wrapping to a negative number.
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.u);
        return Error();
      }
      return TypeError("number " + n.text, path, "int64");
    case Node::Type::kFloat:
      return TypeError("number " + n.text, path, "int64");
    default:
      return TypeError(n.KindName(), path, "int64");
  }
}

// Lists and maps: a null resets them to "not held".
Error Decode(const Node& n, StringList& out, const std::string& path) {
  if (n.type == Node::Type::kNull) {
    out.reset();
    return Error();
  }
  if (n.type != Node::Type::kArray) return TypeError(n.KindName(), path, "list of text");
  // Filled on the side, so a bad element leaves the old list in place. An empty array gives a
  // held, empty list, which is written back as an array and not as null.
  std::vector<std::string> list;
  list.reserve(n.elements.size());
  for (const Node& e : n.elements) {
    std::string s;
    // Elements share the list's path, so an error names the field but not the index. A null
    // element leaves s empty and is stored as "".
    Error err = Decode(e, s, path);
    if (err) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return Error();
}

Error Decode(const Node& n, HeaderMap& out, const std::string& path) {
  if (n.type == Node::Type::kNull) {
    out.reset();
    return Error();
  }
  if (n.type != Node::Type::kObject) return TypeError(n.KindName(), path, "map of text lists");
  // Entries already held are kept and those in the input are added or replaced by key. An error
  // part way leaves the entries stored before it.
  if (!out) out.emplace();
  for (const Node::Member& m : n.members) {
    // Stays "not held" when the member is null, so the header name is kept with a null list.
    StringList element;
    Error err = Decode(m.value, element, Sub(path, m.key));
    if (err) return err;
    (*out)[m.key] = std::move(element);
  }
  return Error();
}

Error Decode(const Node& n, RawJson& out, const std::string&) {
  if (n.type == Node::Type::kNull) {
    out.text.reset();
    return Error();
  }
  // Any kind of value but null is accepted and stored as compact text, so this decoder reports no
  // type errors and has no use for the path.
  std::string text;
  json::WriteCompact(n, &text);
  out.text = std::move(text);
  return Error();
}

// Declared ahead of FieldCollector because its lambda calls Decode for nested records, and the
// template is defined further down.
template <Record S>
Error Decode(const Node& n, S& out, const std::string& path);

// Collects a record's fields with a decoder for each.
struct FieldCollector {
  struct Field {
    std::string_view name;
    // Holds a reference to one field of the record being read, so the collector must not outlive
    // that record.
    std::function<Error(const Node&, const std::string&)> decode;
  };
  std::vector<Field> fields;

  // T is known at this call, so the matching Decode overload is fixed here for each field. The
  // flags are ignored, as they matter to the writer alone.
  template <class T>
  void operator()(std::string_view name, T& field, int = kNone) {
    fields.push_back(Field{
        name, [&field](const Node& n, const std::string& path) { return Decode(n, field, path); }});
  }
};

// An object into a record: members are taken in input order, each matched to
// a field by exact name, else by folded name; later members win.
template <Record S>
Error Decode(const Node& n, S& out, const std::string& path) {
  // As with scalars, null changes nothing: a nested record keeps the values it had.
  if (n.type == Node::Type::kNull) return Error();
  if (n.type != Node::Type::kObject) return TypeError(n.KindName(), path, RecordName(out));
  FieldCollector collector;
  VisitFields(out, collector);
  for (const Node::Member& m : n.members) {
    const FieldCollector::Field* match = nullptr;
    for (const auto& f : collector.fields) {
      if (f.name == m.key) {
        match = &f;
        break;
      }
    }
    // Folding is tried after the whole list has been searched for the exact name, so an exact
    // match wins wherever it stands in the list.
    if (!match) {
      std::string folded = FoldKey(m.key);
      for (const auto& f : collector.fields) {
        if (FoldKey(f.name) == folded) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;  // unknown keys are ignored
    // The path uses the field's own name and not the key as typed, so a bad value under
    // "datastore" and "nosync" is reported for Datastore.NoSync. A repeated key decodes into the
    // same field again: text is replaced, while a nested record is updated member by member.
    Error err = match->decode(m.value, Sub(path, match->name));
    // Fields decoded before the failing one keep their new values.
    if (err) return err;
  }
  return Error();
}

// ---- Reading into a plain map -------------------------------------------------

Value ToValue(const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      return Value();
    case Node::Type::kBool:
      return Value(n.b);
    case Node::Type::kInt:
    case Node::Type::kUint:
    case Node::Type::kFloat:
      // The three number kinds take the same path through AsDouble, so a plain map does not tell 1
      // from 1.0.
      return Value(n.AsDouble());
    case Node::Type::kString:
      return Value(n.text);
    case Node::Type::kArray: {
      Value::List list;
      list.reserve(n.elements.size());
      for (const Node& e : n.elements) list.push_back(ToValue(e));
      return Value(std::move(list));
    }
    case Node::Type::kObject: {
      Map m;
      // The last of several equal keys wins and replaces the earlier value whole, nested objects
      // included; a record would merge those.
      for (const Node::Member& mem : n.members) m.insert_or_assign(mem.key, ToValue(mem.value));
      return Value(std::move(m));
    }
  }
  return Value();
}

// ---- Writing ------------------------------------------------------------------

Error WriteValue(const Value& v, IndentWriter& w) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.Null();
      return Error();
    case Value::Kind::kBool:
      w.Bool(v.as_bool());
      return Error();
    case Value::Kind::kInt:
      w.Int(v.as_int());
      return Error();
    case Value::Kind::kFloat:
      // The one scalar call here whose outcome is passed on as an error.
      return w.Double(v.as_float());
    case Value::Kind::kString:
      w.String(v.as_string());
      return Error();
    case Value::Kind::kList:
      w.BeginArray();
      for (const Value& e : v.as_list()) {
        // Returning early leaves the array open in w; Marshal drops the output on any error, so
        // the half-written text does not get out.
        Error err = WriteValue(e, w);
        if (err) return err;
      }
      w.EndArray();
      return Error();
    case Value::Kind::kMap:
      w.BeginObject();
      for (const auto& [k, e] : v.as_map()) {
        w.Key(k);
        Error err = WriteValue(e, w);
        if (err) return err;
      }
      w.EndObject();
      return Error();
  }
  return Error();
}

// Writes a record as an object by visiting its fields; the Write overload for each field follows
// from its type. VisitFields ignores what the visitor does, so a failure is remembered in err and
// the walk goes on. Whoever starts the walk must check err before using the text.
struct FieldWriter {
  IndentWriter& w;
  Error err;

  void Write(const std::string& s) { w.String(s); }
  void Write(bool b) { w.Bool(b); }
  void Write(int64_t i) { w.Int(i); }
  void Write(const StringList& l) {
    // "Not held" becomes null and an empty list an empty array, the same distinction that Decode
    // makes when reading.
    if (!l) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const std::string& s : *l) w.String(s);
    w.EndArray();
  }
  void Write(const HeaderMap& m) {
    if (!m) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, l] : *m) {
      w.Key(k);
      Write(l);
    }
    w.EndObject();
  }
  void Write(const RawJson& r) {
    if (!r.text) {
      w.Null();
      return;
    }
    // Parsed again and not pasted in, so the stored compact text is laid out by the same writer as
    // the rest of the file.
    Result<Node> n = json::ParseFirst(*r.text);
    if (!n.ok()) {
      // The first failure is the one reported. Null is still written below, so that the key
      // already written has a value while the walk continues.
      if (!err) {
        err = Error::Format("json: invalid raw JSON value: %s", n.error().message().c_str());
      }
      w.Null();
      return;
    }
    w.Tree(*n);
  }
  template <Record S>
  void Write(S& s) {
    w.BeginObject();
    // The writer is its own visitor: each field comes back through operator(), which calls Write
    // and, for a nested record, lands here again.
    VisitFields(s, *this);
    w.EndObject();
  }

  template <class T>
  void operator()(std::string_view name, T& field, int flags = kNone) {
    // Decided at compile time because types such as bool have no empty(). As a result kOmitEmpty
    // has an effect on text fields alone.
    if constexpr (std::is_same_v<T, std::string>) {
      // Must return before the key is written, or the key would stand without a value.
      if ((flags & kOmitEmpty) && field.empty()) return;
    }
    w.Key(name);
    Write(field);
  }
};

// Used by FromMap and ToMap for failures of their second step; errors from Marshal pass through
// without this prefix.
Error DecodeError(const Error& err) {
  return Error::Format("Failure to decode config: %s", err.message().c_str());
}

}  // namespace

Result<std::string> Marshal(const Value& v) {
  IndentWriter w;
  Error err = WriteValue(v, w);
  if (err) return err;
  return std::move(w.out());
}

Result<std::string> Marshal(const Config& cfg) {
  IndentWriter w;
  // fw keeps a reference to w, so w is declared first and the text is taken from w afterwards.
  FieldWriter fw{w, Error()};
  // The writer only reads the record; the field tables take it by reference.
  fw.Write(const_cast<Config&>(cfg));
  if (fw.err) return fw.err;
  return std::move(w.out());
}

// Lays the input over *cfg: fields that the data does not mention keep their values, so a caller
// may pass a record filled with defaults. After an error *cfg may be partly updated.
Error Unmarshal(std::string_view data, Config* cfg) {
  Result<Node> n = json::ParseFirst(data);
  if (!n.ok()) return n.error();
  return Decode(*n, *cfg, std::string());
}

Error Unmarshal(std::string_view data, Map* m) {
  Result<Node> n = json::ParseFirst(data);
  if (!n.ok()) return n.error();
  // A top-level null is accepted and leaves *m as it is.
  if (n->type == Node::Type::kNull) return Error();
  if (n->type != Node::Type::kObject) {
    return TypeError(n->KindName(), std::string(), "map");
  }
  // Merges at the top level alone: other keys of *m stay, but a key present in the input has its
  // value replaced whole, nested maps included.
  for (const Node::Member& mem : n->members) m->insert_or_assign(mem.key, ToValue(mem.value));
  return Error();
}

// Converts by way of JSON text, so the map is held to the same rules as a configuration file:
// names match without regard to case, unknown keys are dropped, and a value of the wrong type is
// an error.
Result<Config> FromMap(const Map& m) {
  Result<std::string> text = Marshal(Value(m));
  if (!text.ok()) return text.error();
  // Keys missing from m leave the fields as a new Config has them.
  Config cfg;
  Error err = Unmarshal(*text, &cfg);
  if (err) return DecodeError(err);
  return cfg;
}

// The same route backwards. The map has the shape of the written file: an empty PrivKey has no
// entry, lists that are not held are null, and integers have passed through AsDouble.
Result<Map> ToMap(const Config& cfg) {
  Result<std::string> text = Marshal(cfg);
  if (!text.ok()) return text.error();
  Map m;
  Error err = Unmarshal(*text, &m);
  if (err) return DecodeError(err);
  return m;
}

}  // namespace vune::config
