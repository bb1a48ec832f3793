// Base58 text encoding.
//
// The text is the input read as one unsigned big-endian integer written in
// radix 58, with one copy of the alphabet's first character in front for
// every leading zero byte of the input. No padding, no checksum.
//
// Thread safety: pure functions over read-only tables made by Init(); callable
// from any thread.
#ifndef VUNE_BASE58_BASE58_H_
#define VUNE_BASE58_BASE58_H_

#include <string>
#include <string_view>

namespace vune::base58 {

// The alphabet of every base58 text in the system: digits 1-9, upper-case
// letters without I and O, lower-case letters without l.
inline constexpr std::string_view BTCAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Base58 text of data with BTCAlphabet. The empty input gives the empty text.
std::string Encode(std::string_view data);

// Bytes of base58 text with BTCAlphabet. Never fails: a text holding any byte
// outside the alphabet (0x80 and above included) gives the empty byte string.
std::string Decode(std::string_view text);

// The same with a caller-given alphabet of 58 distinct characters, its first
// character playing the part of the digit 1. An alphabet of any other length
// gives the empty result.
std::string EncodeAlphabet(std::string_view data, std::string_view alphabet);
std::string DecodeAlphabet(std::string_view text, std::string_view alphabet);

// Makes the decode table of BTCAlphabet; runs once at start-up (idempotent).
void Init();

}  // namespace vune::base58

#endif  // VUNE_BASE58_BASE58_H_
