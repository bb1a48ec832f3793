// Network multiaddresses: the table of the transport and naming protocols an
// address can be made of, with each protocol's code in its varint form.
// Nothing in this tool builds or parses an address; the package makes its
// table and its error value at start-up.
//
// The table is filled by Init() and read-only afterwards; it may then be read
// from any thread.
#ifndef VUNE_MULTIADDR_MULTIADDR_H_
#define VUNE_MULTIADDR_MULTIADDR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vune::multiaddr {

// One protocol of the table.
struct Protocol {
  int Code;
  // Size of the protocol's value in bits; 0 for none, -1 for a value of
  // variable length.
  int Size;
  std::string Name;
  // Code as an unsigned varint; empty until Init() has run.
  std::string VCode;
  // Whether the value is a path that takes the rest of the address ("unix").
  bool Path;
};

// The 13 protocols, in table order: ip4, tcp, udp, dccp, ip6, sctp, onion,
// utp, udt, http, https, vune, unix.
const std::vector<Protocol>& Protocols();

// The unsigned varint encoding of code: seven bits at a time, least
// significant group first, every byte but the last with its top bit set.
// Code 0 gives the single byte 00.
std::string CodeToVarint(uint64_t code);

// "protocol not found in multiaddr"; made at start-up, returned by nothing
// here.
const Error& ErrProtocolNotFound();

// Start-up: makes ErrProtocolNotFound, then sets every protocol's VCode, in
// table order. Idempotent; called before any other thread runs.
void Init();

}  // namespace vune::multiaddr

#endif  // VUNE_MULTIADDR_MULTIADDR_H_
