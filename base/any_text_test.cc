#include "base/any_text.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <typeindex>

namespace vune {
namespace {

struct Point {
  int x, y;
};
struct Shape {};
struct Square : Shape {};

std::string PointText(const std::any& v) {
  const Point& p = std::any_cast<const Point&>(v);
  return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
}

TEST(AnyTextTest, RegisteredTypesOnly) {
  RegisterAnyText(typeid(Point), PointText);
  RegisterAnyText(typeid(Shape), [](const std::any&) { return std::string("shape"); });
  RegisterAnyText(typeid(int),
                  [](const std::any& v) { return std::to_string(std::any_cast<int>(v)); });

  EXPECT_EQ(AnyText(std::any(Point{1, -2})), "(1,-2)");
  EXPECT_EQ(AnyText(std::any(7)), "7");
  // The exact type decides: no base class, no integer conversion, no pointer.
  struct {
    const char* name;
    std::any value;
  } unknown[] = {
      {"empty", std::any()},
      {"derived", std::any(Square{})},
      {"long", std::any(7L)},
      {"pointer", std::any(static_cast<const Point*>(nullptr))},
      {"text", std::any(std::string("s"))},
  };
  for (const auto& c : unknown) EXPECT_EQ(AnyText(c.value), std::nullopt) << c.name;
}

TEST(AnyTextTest, LaterRegistrationReplaces) {
  struct Tag {};
  RegisterAnyText(typeid(Tag), [](const std::any&) { return std::string("first"); });
  RegisterAnyText(typeid(Tag), [](const std::any&) { return std::string("second"); });
  EXPECT_EQ(AnyText(std::any(Tag{})), "second");
}

}  // namespace
}  // namespace vune
