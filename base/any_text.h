// Text forms of values held in a std::any, for types defined above the code
// that prints them.
//
// Code that renders tables of values of any kind (the structured events of
// the log package) knows the standard kinds itself. A type that lies higher
// in the package order, such as a content identifier, registers the function
// that gives its text form at its package's start-up, and the renderer asks
// AnyText for it; so the renderer needs no dependency on that package.
//
// Thread safety: both functions may be called from any thread. Registration
// is meant for package start-up, before any value of the type is rendered.
#ifndef VUNE_BASE_ANY_TEXT_H_
#define VUNE_BASE_ANY_TEXT_H_

#include <any>
#include <optional>
#include <string>
#include <typeindex>

namespace vune {

// The text form of a value. It is only given a std::any that holds a value of
// exactly the type it was registered for, so it may any_cast to that type.
using AnyTextFn = std::string (*)(const std::any& value);

// Registers fn as the text form of values of the type `type`. A later
// registration for the same type replaces the earlier one. The registry lives
// until the process ends.
void RegisterAnyText(std::type_index type, AnyTextFn fn);

// The text form of the held value by the function registered for its exact
// type (no conversions, no base classes); nullopt when value is empty or no
// function is registered for its type.
std::optional<std::string> AnyText(const std::any& value);

}  // namespace vune

#endif  // VUNE_BASE_ANY_TEXT_H_
