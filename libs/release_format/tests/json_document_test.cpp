#include "kestrova/release_format/json_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::self_update {
namespace {

TEST(JsonDocumentTest, KeepsWhatTheLimitsAllowAndStillReadsTheRest) {
  const JsonLimits limits{.max_depth = 3, .max_kept_elements = 2};
  struct Case {
    std::string text, kept;  // kept: the document as dumped, or the error.
  };
  const Case cases[] = {
      {R"([1,2,3,4])", R"([1,2])"},
      {R"({"a":1,"b":2,"c":3,"a":4})", R"({"a":1,"b":2})"},
      {R"([[1,2,3],[4],[[5,6,7],[8]]])", R"([[1,2],[4]])"},
      {R"([1,2,{"a":[[[[[]]]]]}])", "nested more than 3 levels deep"},  // Not kept, and still counted.
      {R"([[[]]])", R"([[[]]])"},
      {R"([[[[]]]])", "nested more than 3 levels deep"},
      {R"([1,2,3,x])", "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
                       "parsing value - invalid literal; last read: '3,x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read_json(c.text, limits);
    EXPECT_EQ(got ? got->root.dump() : got.error(), c.kept);
  }
  // Keys past the limit are not remembered either.
  const auto object = read_json(R"({"a":1,"b":2,"c":3})", limits);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->keys_of(object->root).size(), 2U);
}

}  // namespace
}  // namespace kestrova::self_update
