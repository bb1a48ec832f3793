// Block keys: the datastore key under which a block is stored.
//
// The key of an identifier is "/" followed by the unpadded base32 text
// (RFC 4648, alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") of the identifier's
// binary form. These texts are the names of the block files in the
// repository, so the coding here is part of the on-disk format: a version-0
// SHA2-256 identifier (34 bytes) gives 55 characters beginning "CIQ".
//
// Pure functions; safe from any thread.
#ifndef VUNE_BLOCKS_DS_HELP_DSHELP_H_
#define VUNE_BLOCKS_DS_HELP_DSHELP_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "datastore/key.h"

namespace vune::dshelp {

// The key "/" + base32(bin), bin being an identifier's binary form
// (KeyString()). The empty input gives the key "/".
datastore::Key NewKeyFromBinary(std::string_view bin);

// Base32-decodes the key's text after its first character. CR and LF are
// ignored; a character outside the alphabet fails with "illegal base32 data
// at input byte N" (N counted from 0 in the text without CR and LF); a last
// group of 1, 3 or 6 characters gives no bytes and no error, and unused bits
// of the last character are dropped.
Result<std::string> BinaryFromDsKey(const datastore::Key& k);

// BinaryFromDsKey of the key whose text is key_text, which must be in normal
// form (datastore::IsNormalForm): the same bytes and errors, without making
// the key. The listing of block keys decodes every name this way.
Result<std::string> BinaryFromKeyText(std::string_view key_text);

// Runs the packages this one uses once (idempotent); it keeps no state.
void Init();

}  // namespace vune::dshelp

#endif  // VUNE_BLOCKS_DS_HELP_DSHELP_H_
