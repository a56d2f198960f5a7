// The embedding wire: request bodies and the reading of answers, partial and malformed ones too.
#include "agent/memory/embedding/embedding_codec.h"

#include <gtest/gtest.h>

namespace kiv::embedding {
namespace {

// With single set, the input is sent as a bare string, otherwise as an array. The dimensions field
// is left out when no value is given. The strings are compared exactly, so field order is part of
// the contract.
TEST(EmbeddingCodec, RequestBodies) {
  EXPECT_EQ(openai_embeddings_request("m", {"one"}, /*single=*/true, 8),
            R"({"input":"one","model":"m","dimensions":8})");
  EXPECT_EQ(openai_embeddings_request("m", {"one"}, /*single=*/false, std::nullopt),
            R"({"input":["one"],"model":"m"})");
  // A whitespace-only text is sent unchanged.
  EXPECT_EQ(openai_embeddings_request("m", {"a", " "}, /*single=*/false, 1536),
            R"({"input":["a"," "],"model":"m","dimensions":1536})");
  // The Doubao body wraps the text in a typed object and always asks for float encoding.
  EXPECT_EQ(doubao_embeddings_request("d", "hi", 2048),
            R"({"model":"d","input":[{"type":"text","text":"hi"}],"dimensions":2048,)"
            R"("encoding_format":"float"})");
}

// Each row of the table runs one answer body against the number of inputs it should cover.
struct PageCase {
  const char* name;
  const char* body;
  size_t count;
  std::vector<EmbeddingVector> vectors;  // expected, when `error` is empty
  // An empty value means the parse must succeed. Otherwise the error message must start with this
  // text.
  const char* error;
};

// This error is reported when the number of returned items differs from the number of inputs.
constexpr const char* kCountError = "Embedding batch response count does not match input count";
// This error is reported when the indexes do not form a one-to-one cover of 0 through count-1.
constexpr const char* kIndexError = "Embedding batch indexes must cover every input exactly once";

// Items without any index keep their response order. Indexed items are placed by index, so index 2
// with [3] lands in slot 2 and gives {{1},{2},{3}}. Mixing indexed and unindexed items is
// rejected, as are a duplicate, an out-of-range, a negative, a boolean or a fractional index. A
// short list fails with the count error even when its indexes are valid.
TEST(EmbeddingCodec, BatchAnswersAreCheckedAndPutInInputOrder) {
  const PageCase cases[] = {
      {"in order without indices",
       R"({"data":[{"embedding":[1]},{"embedding":[2]}]})",
       2,
       {{1}, {2}},
       ""},
      {"reordered by index",
       R"({"data":[{"index":2,"embedding":[3]},{"index":0,"embedding":[1]},)"
       R"({"index":1,"embedding":[2]}]})",
       3,
       {{1}, {2}, {3}},
       ""},
      {"duplicate index",
       R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[1]},)"
       R"({"index":1,"embedding":[2]}]})",
       3,
       {},
       kIndexError},
      {"one item without index",
       R"({"data":[{"index":0,"embedding":[1]},{"embedding":[2]}]})",
       2,
       {},
       kIndexError},
      {"index out of range",
       R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[2]}]})",
       2,
       {},
       kIndexError},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1]}]})", 1, {}, kIndexError},
      {"boolean index",
       R"({"data":[{"index":true,"embedding":[1]},{"index":0,"embedding":[2]}]})",
       2,
       {},
       kIndexError},
      {"fractional index", R"({"data":[{"index":0.0,"embedding":[1]}]})", 1, {}, kIndexError},
      {"one item fewer", R"({"data":[{"index":0,"embedding":[1]}]})", 2, {}, kCountError},
      {"one item more", R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", 1, {}, kCountError},
      {"no data", R"({"object":"list"})", 1, {}, "Unexpected embedding response shape: "},
      {"not JSON", "<html>", 1, {}, "Unexpected embedding response shape: <html>"},
      {"embedding not numbers",
       R"({"data":[{"embedding":["x"]}]})",
       1,
       {},
       "Unexpected embedding response shape: "},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto vectors = parse_embedding_page(c.body, c.count);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(vectors) << vectors.error().message;
      EXPECT_EQ(*vectors, c.vectors);
    } else {
      ASSERT_FALSE(vectors);
      // rfind with position 0 works as a starts-with test, which lets shape errors carry the body
      // after the expected prefix.
      EXPECT_EQ(vectors.error().message.rfind(c.error, 0), 0u) << vectors.error().message;
    }
  }
}

// Only the first item's embedding is returned and later items are ignored. Empty data, or a first
// item without an embedding field, fails.
TEST(EmbeddingCodec, FirstVectorOfASingleAnswer) {
  auto vector = parse_first_embedding(R"({"data":[{"embedding":[0.5,-1]},{"embedding":[9]}]})");
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, (EmbeddingVector{0.5f, -1.0f}));
  EXPECT_FALSE(parse_first_embedding(R"({"data":[]})"));
  EXPECT_FALSE(parse_first_embedding(R"({"data":[{"vector":[1]}]})"));
}

// Doubao answers are accepted with data as a single object or as an array, whose first item is
// used.
TEST(EmbeddingCodec, MultimodalAnswerShapes) {
  auto object = parse_doubao_embedding(R"({"data":{"embedding":[1,2],"object":"embedding"}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (EmbeddingVector{1, 2}));
  auto list = parse_doubao_embedding(R"({"data":[{"embedding":[3]},{"embedding":[4]}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (EmbeddingVector{3}));
  for (const char* body : {R"({"data":[]})", R"({"data":{"x":1}})", R"([1])", "oops"}) {
    auto bad = parse_doubao_embedding(body);
    ASSERT_FALSE(bad) << body;
    // Unlike the batch errors, this message must match exactly: the prefix followed by the whole
    // body.
    EXPECT_EQ(bad.error().message,
              std::string("Unexpected Doubao embedding response shape: ") + body);
  }
}

}  // namespace
}  // namespace kiv::embedding
