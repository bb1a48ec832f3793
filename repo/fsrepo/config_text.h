// How SetConfigKey takes a new value: the type rule for a key the
// configuration file holds already, and the reading of text given for a key
// it does not hold yet. Only fsrepo and its tests use this header.
//
// Pure functions; they may be called from any thread.
#ifndef VUNE_REPO_FSREPO_CONFIG_TEXT_H_
#define VUNE_REPO_FSREPO_CONFIG_TEXT_H_

#include <string>

#include "repo/config/value.h"

namespace vune::fsrepo {

// Whether next may replace old, a value the configuration file holds: an
// old boolean, text or integer takes only a value of its own kind; any other
// old value (a number read from the file, a list, a map or null) takes
// anything.
bool FitsOldType(const config::Value& old, const config::Value& next);

// The value a text takes when it sets a key the file does not hold yet: one
// of "1", "t", "T", "TRUE", "true", "True" is true and one of "0", "f", "F",
// "FALSE", "false", "False" false; else a decimal 64-bit integer (optional
// sign) is that integer; else a decimal floating-point text within the range
// of a 32-bit float (or a word for infinity or NaN, which give those values)
// is its value rounded to 32-bit precision, held as a 64-bit float; else the
// text itself. Numbers are read in the C locale, whatever the process's
// locale is.
config::Value ConvertNewText(const std::string& s);

}  // namespace vune::fsrepo

#endif  // VUNE_REPO_FSREPO_CONFIG_TEXT_H_
