/*
 * Codes a small record of three optional numbers to and from wire bytes by hand, and uses the
 * Protocol Buffers runtime for the text form alone. Sizing and writing go together:
 * MarshalSetFields allocates what SetFieldsSize counts and fills it in one pass. Decoding sorts
 * fields by number and keeps the raw bytes of unknown ones, which marshalling appends again, so
 * they survive a round trip.
 */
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

// The message's descriptor, in a pool of its own (never the runtime's
// generated pool, so nothing is registered): the fields of header.proto.
// Its prototype and fields are looked up once, here.
struct TextForm {
  // Declared before the factory, which points into it: members are destroyed in reverse order, so
  // the pool outlives the factory.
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
    auto add = [msg](const char* name, int number,
                     google::protobuf::FieldDescriptorProto::Type type) {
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

// A varint field of an unsigned 32-bit type: the low 32 bits of the value.
Error ReadUint32(protowire::Reader* r, const protowire::Key& key, const char* field,
                 std::optional<uint32_t>* out) {
  uint64_t v;
  // *out is set only after a good read, so a failed one leaves it as it was. A value of
  // 0x100000001 is stored as 1.
  if (Error e = r->ReadVarintField(key, field, &v)) return e;
  *out = static_cast<uint32_t>(v);
  return Error();
}

// The form is built on the first call, once even with several threads, and never freed.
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
  // Each key takes one byte, as the field numbers are below 16. Version 1, Fanout 256 and any Seed
  // give 2 + 3 + 5 = 10 bytes; a field that is present with value 0 still counts.
  size_t n = 0;
  if (f.Version) n += 1 + protowire::VarintSize(*f.Version);
  if (f.Fanout) n += 1 + protowire::VarintSize(*f.Fanout);
  if (f.Seed) n += 1 + 4;
  return n + f.XXX_unrecognized.size();
}

std::string MarshalSetFields(const SetFields& f) {
  std::string out(SetFieldsSize(f), '\0');
  // p carries no end of buffer, so whatever is written here must be counted in SetFieldsSize.
  char* p = out.data();
  // A key is the field number times eight plus the wire type; for the seed that is 3 * 8 + 5 =
  // 0x1d.
  if (f.Version) p = protowire::PutVarintField(p, 0x08, *f.Version);
  if (f.Fanout) p = protowire::PutVarintField(p, 0x10, *f.Fanout);
  if (f.Seed) p = protowire::PutFixed32Field(p, 0x1d, *f.Seed);
  protowire::PutBytes(p, f.XXX_unrecognized);
  return out;
}

Error UnmarshalSetFields(std::string_view in, SetFields* f) {
  *f = SetFields();
  protowire::Reader r(in, protowire::VarintRule::kTenBytes);
  // Each call must consume the value of its field, so that the reader stands at the next key. A
  // known field met twice keeps the last value.
  return r.ReadFields([&r, f](const protowire::Key& key) {
    switch (key.number()) {
      case 1:
        return ReadUint32(&r, key, "Version", &f->Version);
      case 2:
        return ReadUint32(&r, key, "Fanout", &f->Fanout);
      case 3: {
        uint32_t v;
        if (Error e = r.ReadFixed32Field(key, "Seed", &v)) return e;
        f->Seed = v;
        return Error();
      }
      default:
        return r.KeepUnknownField(key, "Set", &f->XXX_unrecognized);
    }
  });
}

std::string SetFieldsString(const SetFields& f) {
  const TextForm& form = GetTextForm();
  std::unique_ptr<google::protobuf::Message> m(form.prototype->New());
  const google::protobuf::Reflection* r = m->GetReflection();
  if (f.Version) r->SetUInt32(m.get(), form.version, *f.Version);
  if (f.Fanout) r->SetUInt32(m.get(), form.fanout, *f.Fanout);
  if (f.Seed) r->SetUInt32(m.get(), form.seed, *f.Seed);
  if (!f.XXX_unrecognized.empty()) {
    // Parsed apart from the message, so a failure halfway leaves no partial fields in the output.
    google::protobuf::UnknownFieldSet extra;
    google::protobuf::UnknownFieldSet* unknown = r->MutableUnknownFields(m.get());
    if (extra.ParseFromArray(f.XXX_unrecognized.data(),
                             static_cast<int>(f.XXX_unrecognized.size()))) {
      unknown->MergeFrom(extra);
    } else {
      // Bytes that are no sequence of fields (set by hand): shown whole.
      unknown->AddLengthDelimited(0, f.XXX_unrecognized);
    }
  }
  return m->ShortDebugString();
}

}  // namespace vune::pin::pb
