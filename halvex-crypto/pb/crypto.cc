#include "halvex-crypto/pb/crypto.h"

#include <google/protobuf/descriptor.h>

#include "base/abort.h"
#include "base/init_once.h"
#include "base/no_destructor.h"
#include "halvex-crypto/pb/crypto.pb.h"

namespace vune::crypto::pb {

namespace {

constexpr const char kEnumFullName[] = "crypto.pb.KeyType";

// The enumeration declared in the header numbers its values as the schema
// does.
static_assert(int{KeyType_RSA} == int{::crypto::pb::RSA} &&
              int{KeyType_Ed25519} == int{::crypto::pb::Ed25519});

NoDestructor<std::map<int32_t, std::string>> name_table;
NoDestructor<std::map<std::string, int32_t>> value_table;

}  // namespace

const std::map<int32_t, std::string>& KeyType_name() { return *name_table; }
const std::map<std::string, int32_t>& KeyType_value() { return *value_table; }

void Init() {
  static InitOnce once;
  once.Run([] {
    // Touching the generated descriptor makes the runtime register the schema
    // (and links the generated code into the program).
    const google::protobuf::EnumDescriptor* d = ::crypto::pb::KeyType_descriptor();
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    if (d == nullptr || d->full_name() != kEnumFullName ||
        pool->FindEnumTypeByName(kEnumFullName) != d) {
      Abort(std::string("crypto.pb: enumeration ") + kEnumFullName + " is not registered");
    }
    // The name tables are those of the schema.
    for (int i = 0; i < d->value_count(); ++i) {
      const google::protobuf::EnumValueDescriptor* v = d->value(i);
      (*name_table)[v->number()] = v->name();
      (*value_table)[std::string(v->name())] = v->number();
    }
  });
}

}  // namespace vune::crypto::pb
