// Split: a text cut at every separator character.
#ifndef VUNE_BASE_SPLIT_H_
#define VUNE_BASE_SPLIT_H_

#include <string_view>
#include <vector>

namespace vune {

// The pieces of text between separators, in order, empty pieces included:
// "a.b" -> {"a", "b"}, "a..b" -> {"a", "", "b"}, "" -> {""}; so there is
// always one piece more than there are separators. The pieces view text,
// which must outlive them. Safe from any thread.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace vune

#endif  // VUNE_BASE_SPLIT_H_
