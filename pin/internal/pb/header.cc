#include "pin/internal/pb/header.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>

#include "base/init_once.h"
#include "protowire/protowire.h"

namespace vune::pin::pb {

namespace {

Error WrongWireType(int wire_type, const char* field) {
  return Error::Format("proto: wrong wireType = %d for field %s", wire_type, field);
}

// The message's descriptor, in a pool of its own (never the runtime's
// generated pool, so nothing is registered): the fields of header.proto.
// Its prototype and fields are looked up once, here.
struct TextForm {
  google::protobuf::DescriptorPool pool;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;
  const google::protobuf::Message* prototype = nullptr;
  const google::protobuf::FieldDescriptor *version = nullptr, *fanout = nullptr, *seed = nullptr;

  TextForm() {
    google::protobuf::FileDescriptorProto file;
    file.set_name("pin/internal/pb/header.proto");
    file.set_package("pin.pb");
    file.set_syntax("proto2");
    google::protobuf::DescriptorProto* msg = file.add_message_type();
    msg->set_name("Set");
    auto add = [msg](const char* name, int number, google::protobuf::FieldDescriptorProto::Type type) {
      google::protobuf::FieldDescriptorProto* f = msg->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      f->set_type(type);
    };
    add("version", 1, google::protobuf::FieldDescriptorProto::TYPE_UINT32);
    add("fanout", 2, google::protobuf::FieldDescriptorProto::TYPE_UINT32);
    add("seed", 3, google::protobuf::FieldDescriptorProto::TYPE_FIXED32);
    pool.BuildFile(file);
    const google::protobuf::Descriptor* set = pool.FindMessageTypeByName("pin.pb.Set");
    version = set->FindFieldByNumber(1);
    fanout = set->FindFieldByNumber(2);
    seed = set->FindFieldByNumber(3);
    factory = std::make_unique<google::protobuf::DynamicMessageFactory>(&pool);
    prototype = factory->GetPrototype(set);
  }
};

const TextForm& GetTextForm() {
  static const TextForm* form = new TextForm();
  return *form;
}

}  // namespace

void Init() {
  static InitOnce once;
  once.Run([] { protowire::Init(); });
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
  const TextForm& form = GetTextForm();
  std::unique_ptr<google::protobuf::Message> m(form.prototype->New());
  const google::protobuf::Reflection* r = m->GetReflection();
  if (f.Version) r->SetUInt32(m.get(), form.version, *f.Version);
  if (f.Fanout) r->SetUInt32(m.get(), form.fanout, *f.Fanout);
  if (f.Seed) r->SetUInt32(m.get(), form.seed, *f.Seed);
  if (!f.XXX_unrecognized.empty()) {
    google::protobuf::UnknownFieldSet extra;
    google::protobuf::UnknownFieldSet* unknown = r->MutableUnknownFields(m.get());
    if (extra.ParseFromArray(f.XXX_unrecognized.data(), static_cast<int>(f.XXX_unrecognized.size()))) {
      unknown->MergeFrom(extra);
    } else {
      // Bytes that are no sequence of fields (set by hand): shown whole.
      unknown->AddLengthDelimited(0, f.XXX_unrecognized);
    }
  }
  return m->ShortDebugString();
}

}  // namespace vune::pin::pb
