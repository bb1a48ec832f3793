#include "halvex-crypto/pb/crypto.h"

#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstdlib>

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
  static bool done = false;
  if (done) return;
  done = true;
  // Touching the generated descriptor makes the runtime register the schema
  // (and links the generated code into the program).
  const google::protobuf::EnumDescriptor* d = ::crypto::pb::KeyType_descriptor();
  if (d == nullptr || d->full_name() != kEnumFullName ||
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(kEnumFullName) != d) {
    std::fprintf(stderr, "crypto.pb: enumeration %s is not registered\n", kEnumFullName);
    std::abort();
  }
  // The name tables are those of the schema.
  for (int i = 0; i < d->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* v = d->value(i);
    (*name_table)[v->number()] = v->name();
    (*value_table)[std::string(v->name())] = v->number();
  }
}

}  // namespace vune::crypto::pb
