/*
 * Turns a key's raw bytes into base58 text and reads them back from a JSON string. MarshalJSON
 * quotes the text that B58KeyEncode makes, and UnmarshalJSON undoes both steps.
 */
#include "key/key.h"

#include <nlohmann/json.hpp>

#include "base58/base58.h"

namespace vune::key {

std::string B58KeyEncode(const Key& k) { return base58::Encode(k.bytes()); }

std::string Key::B58String() const { return B58KeyEncode(*this); }

std::string Key::MarshalJSON() const { return nlohmann::json(B58String()).dump(); }

Error Key::UnmarshalJSON(std::string_view data) {
  std::string text;
  try {
    // Valid JSON that is not a string, such as 121, throws in get and is caught below too, before
    // bytes_ is touched.
    text = nlohmann::json::parse(data.begin(), data.end()).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  bytes_ = base58::Decode(text);
  if (bytes_.empty() && text.size() > 2) {
    std::string shown = "[";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) shown += ' ';
      shown += std::to_string(static_cast<unsigned char>(data[i]));
    }
    shown += ']';
    return Error::New("Key.UnmarshalJSON: invalid b58 string: " + shown);
  }
  return Error();
}

std::map<std::string, std::any> Key::Loggable() const { return {{"key", String()}}; }

}  // namespace vune::key
