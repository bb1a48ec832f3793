/*
 * Keeps the protocol table and completes it at start-up: Init() goes over the entries once and
 * gives each its code as varint bytes. Protocols() returns a reference to that same vector, not a
 * copy, so one taken before Init() shows the codes afterwards.
 */
#include "multiaddr/multiaddr.h"

#include "base/init_once.h"
#include "base/no_destructor.h"
#include "protowire/protowire.h"

namespace vune::multiaddr {

namespace {

NoDestructor<std::vector<Protocol>> protocols(std::vector<Protocol>{
    {4, 32, "ip4", "", false},
    {6, 16, "tcp", "", false},
    {17, 16, "udp", "", false},
    {33, 16, "dccp", "", false},
    {41, 128, "ip6", "", false},
    {132, 16, "sctp", "", false},
    {444, 96, "onion", "", false},
    {301, 0, "utp", "", false},
    {302, 0, "udt", "", false},
    {480, 0, "http", "", false},
    {443, 0, "https", "", false},
    {421, -1, "vune", "", false},
    {400, -1, "unix", "", true},
});

}  // namespace

VUNE_DEFINE_ERROR(ErrProtocolNotFound, "protocol not found in multiaddr")

const std::vector<Protocol>& Protocols() { return *protocols; }

std::string CodeToVarint(uint64_t code) {
  std::string out;
  // Code 421 becomes the two bytes a5 03; code 6 stays the single byte 06.
  protowire::AppendVarint(&out, code);
  return out;
}

void Init() {
  static InitOnce once;
  once.Run([] {
    ErrProtocolNotFound();
    for (Protocol& p : *protocols) p.VCode = CodeToVarint(static_cast<uint64_t>(p.Code));
  });
}

}  // namespace vune::multiaddr
