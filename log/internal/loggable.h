// Internal to the log package: how the loggables given to Event and
// EventBegin reach the event path without being copied. Included by
// "log/log.h"; not for use elsewhere.
#ifndef VUNE_LOG_INTERNAL_LOGGABLE_H_
#define VUNE_LOG_INTERNAL_LOGGABLE_H_

#include <any>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace vune::log::internal {

// Whether the process's event writer group has a writer attached.
bool EventsActive();

// The table kind the identifier, key, block and node types return from
// Loggable(): text to a value of any kind.
using AnyTable = std::map<std::string, std::any>;

// Converts an AnyTable into a JSON object. Values may be text (std::string,
// std::string_view, C strings), bool, integers, floating-point numbers,
// std::chrono durations (a number of nanoseconds), JSON values, nested
// AnyTables, and any type with a text form registered with RegisterAnyText
// ("base/any_text.h"; the identifier package registers its identifiers at
// its start-up), which becomes a JSON string. Any other kind fails with
// "json: unsupported type: " and the type's name.
Error AnyTableToJson(const AnyTable& table, nlohmann::json* out);

// A borrowed value with a Loggable() method, type-erased for Event.
struct LoggableRef {
  void* value;
  Error (*table)(void* value, nlohmann::json* out);
};

// Fills *out with the value's Loggable() table (T may be const). A table
// other than an AnyTable must convert to a JSON object: the caller of Event
// then has <nlohmann/json.hpp> in view ("log/metadata.h" brings it).
template <class T>
Error LoggableTable(void* value, nlohmann::json* out) {
  decltype(auto) table = static_cast<T*>(value)->Loggable();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(table)>, AnyTable>) {
    return AnyTableToJson(table, out);
  } else {
    *out = table;
    return Error();
  }
}

template <class T>
LoggableRef MakeLoggableRef(T& value) {
  return LoggableRef{const_cast<void*>(static_cast<const void*>(&value)), &LoggableTable<T>};
}

}  // namespace vune::log::internal

#endif  // VUNE_LOG_INTERNAL_LOGGABLE_H_
