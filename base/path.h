// Lexical operations on slash-separated paths. Nothing here touches the file
// system: the answers depend on the text alone.
//
// Every function is pure and may be called from any thread.
#ifndef VUNE_BASE_PATH_H_
#define VUNE_BASE_PATH_H_

#include <string>
#include <string_view>

namespace vune {

// The shortest path that names the same file as path by slash rules alone:
// runs of "/" become one, "." elements go, ".." removes the element before
// it (at the start of a rooted path it is dropped, at the start of a
// relative one it stays), no trailing "/" except for "/" itself. The empty
// path, and any path that cleans to nothing, gives ".". "\" is an ordinary
// character.
std::string CleanPath(std::string_view path);

// a and b joined with "/" and cleaned; an empty part is left out, so that
// JoinPath("", b) is CleanPath(b). Two empty parts give "." (the clean of
// the empty path).
std::string JoinPath(std::string_view a, std::string_view b);

// As JoinPath, except that two empty parts give "" (nothing joined, nothing
// to clean). Every other input gives JoinPath's answer.
std::string JoinPathOrEmpty(std::string_view a, std::string_view b);

// The directory part of path, cleaned: everything up to its last "/", or
// "." when it has none ("a/b" gives "a", "/x" gives "/", "x" gives ".").
std::string DirName(std::string_view path);

// The part of path after its last "/" (all of path when it has none; "" when
// path ends in "/").
std::string_view BaseName(std::string_view path);

}  // namespace vune

#endif  // VUNE_BASE_PATH_H_
