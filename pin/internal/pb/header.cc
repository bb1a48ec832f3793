#include "pin/internal/pb/header.h"

#include "protowire/protowire.h"

namespace vune::pin::pb {

namespace {

Error WrongWireType(int wire_type, const char* field) {
  return Error::Format("proto: wrong wireType = %d for field %s", wire_type, field);
}

}  // namespace

void Init() {
  static bool done = false;
  if (done) return;
  done = true;
  protowire::Init();
}

size_t SetFieldsSize(const SetFields& f) {
  size_t n = 0;
  if (f.Version) n += 1 + protowire::VarintSize(*f.Version);
  if (f.Fanout) n += 1 + protowire::VarintSize(*f.Fanout);
  if (f.Seed) n += 1 + 4;
  return n + f.XXX_unrecognized.size();
}

std::string MarshalSetFields(const SetFields& f) {
  std::string out(SetFieldsSize(f), '\0');
  char* p = out.data();
  if (f.Version) {
    *p++ = 0x08;
    p = protowire::PutVarint(p, *f.Version);
  }
  if (f.Fanout) {
    *p++ = 0x10;
    p = protowire::PutVarint(p, *f.Fanout);
  }
  if (f.Seed) {
    *p++ = 0x1d;
    p = protowire::PutFixed32(p, *f.Seed);
  }
  f.XXX_unrecognized.copy(p, f.XXX_unrecognized.size());
  return out;
}

Error UnmarshalSetFields(std::string_view in, SetFields* f) {
  *f = SetFields();
  protowire::Reader r(in, protowire::VarintRule::kTenBytes);
  while (!r.AtEnd()) {
    const size_t start = r.pos();
    uint64_t key;
    if (Error e = r.ReadVarint(&key)) return e;
    const uint64_t field = key >> 3;
    const int wire_type = static_cast<int>(key & 7);
    switch (field) {
      case 0:
        return Error::Format("proto: Set: illegal tag 0 (wire type %d)", wire_type);
      case 1:
      case 2: {
        if (wire_type != protowire::kVarint) return WrongWireType(wire_type, field == 1 ? "Version" : "Fanout");
        uint64_t v;
        if (Error e = r.ReadVarint(&v)) return e;
        (field == 1 ? f->Version : f->Fanout) = static_cast<uint32_t>(v);
        break;
      }
      case 3: {
        if (wire_type != protowire::kFixed32) return WrongWireType(wire_type, "Seed");
        uint32_t v;
        if (Error e = r.ReadFixed32(&v)) return e;
        f->Seed = v;
        break;
      }
      default: {
        if (wire_type == protowire::kEndGroup) return Error::New("proto: Set: wiretype end group for non-group");
        std::string_view skipped;
        if (Error e = r.SkipField(start, &skipped)) return e;
        f->XXX_unrecognized.append(skipped);
      }
    }
  }
  return Error();
}

std::string SetFieldsString(const SetFields& f) {
  std::string s;
  auto add = [&s](const char* name, const std::optional<uint32_t>& v) {
    if (!v) return;
    if (!s.empty()) s.push_back(' ');
    s.append(name).append(": ").append(std::to_string(*v));
  };
  add("version", f.Version);
  add("fanout", f.Fanout);
  add("seed", f.Seed);
  if (!f.XXX_unrecognized.empty()) {
    if (!s.empty()) s.push_back(' ');
    s.append("/* ").append(std::to_string(f.XXX_unrecognized.size())).append(" unknown bytes */");
  }
  return s;
}

}  // namespace vune::pin::pb
