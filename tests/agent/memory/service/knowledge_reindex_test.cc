// Re-indexing of knowledge pages into the memory index, over the real OpenAI-compatible embedding
// client and the suite's fake model server on loopback: what reaches the embedding endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/memory/embedding/provider.h"
#include "agent/memory/index/memory_manager.h"
#include "agent/memory/service/knowledge_service.h"
#include "support/fake_openai_server.h"
#include "support/test_env.h"

namespace kiv::memory {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeAnswer;
using testing_support::FakeOpenAIServer;
using testing_support::kEmbeddingsEndpoint;
using testing_support::TempDataRoot;
using testing_support::write_text;

class KnowledgeReindexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    embedding::OpenAIEmbeddingOptions options;
    options.api_key = "sk-test-embeddings";
    options.api_base = fake_.base_url();
    options.dimensions = testing_support::kFakeEmbeddingDimensions;
    auto provider = embedding::OpenAIEmbeddingProvider::create(options);
    ASSERT_TRUE(provider) << provider.error().message;
    auto manager = MemoryManager::create(
        MemoryConfig::for_workspace(root_.workspace().string()),
        {.embedding_provider = std::shared_ptr<EmbeddingProvider>(std::move(*provider))});
    ASSERT_TRUE(manager) << manager.error().message;
    manager_ = *manager;
  }
  void TearDown() override {
    fake_.release_hangs();
    EXPECT_TRUE(KnowledgeService::wait_for_reindex());
  }
  fs::path kb() const { return root_.workspace() / "knowledge"; }
  size_t embedding_requests() const { return fake_.requests(kEmbeddingsEndpoint).size(); }
  std::vector<std::string> indexed_knowledge() const {
    auto paths = manager_->storage().list_paths("knowledge");
    EXPECT_TRUE(paths);
    return paths ? *paths : std::vector<std::string>{};
  }

  TempDataRoot root_;
  FakeOpenAIServer fake_;
  std::shared_ptr<MemoryManager> manager_;
};

TEST_F(KnowledgeReindexTest, OneChangedPageOfTwoThousandCostsOneRequest) {
  constexpr int kPages = 2000;
  for (int i = 0; i < kPages; ++i)
    write_text(kb() / ("cat" + std::to_string(i % 20)) / ("page" + std::to_string(i) + ".md"),
               "# Page " + std::to_string(i) + "\nfact number " + std::to_string(i) + "\n");
  ASSERT_TRUE(manager_->sync());
  ASSERT_EQ(indexed_knowledge().size(), static_cast<size_t>(kPages));
  const size_t before = embedding_requests();

  KnowledgeService service(root_.workspace(), {.memory_manager = manager_});
  auto read = service.read_file("cat7/page7.md");
  ASSERT_TRUE(read);
  ASSERT_TRUE(service.update_document("cat7/page7.md", "# Page 7\nthe fact changed\n",
                                      (*read)["mtime"].get<double>()));
  auto sent = fake_.requests(kEmbeddingsEndpoint);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().json()["input"], nlohmann::json::array({"# Page 7\nthe fact changed\n"}));

  // A new page: one request with its text; a deleted page: no request, its entry gone.
  ASSERT_TRUE(service.create_document("cat1/new.md", "# New\nfresh\n"));
  EXPECT_EQ(embedding_requests(), before + 2);
  ASSERT_TRUE(service.delete_documents({"cat2/page2.md"}));
  EXPECT_EQ(embedding_requests(), before + 2);
  auto indexed = indexed_knowledge();
  EXPECT_EQ(indexed.size(), static_cast<size_t>(kPages));
  EXPECT_EQ(std::count(indexed.begin(), indexed.end(), "knowledge/cat2/page2.md"), 0);
  EXPECT_EQ(std::count(indexed.begin(), indexed.end(), "knowledge/cat1/new.md"), 1);
}

TEST_F(KnowledgeReindexTest, BackgroundReindexCoalescesABurstOfEdits) {
  for (const char* page : {"a", "b", "c", "d"})
    write_text(kb() / "notes" / (std::string(page) + ".md"), std::string("# ") + page + "\n");
  ASSERT_TRUE(manager_->sync());
  const size_t before = embedding_requests();

  {
    KnowledgeService service(root_.workspace(),
                             {.memory_manager = manager_, .reindex_in_background = true});
    // The first sync hangs in the embedding call, so the edits that follow queue behind it.
    FakeAnswer hang;
    hang.hang = true;
    fake_.enqueue(kEmbeddingsEndpoint, hang);
    ASSERT_TRUE(service.update_document("notes/a.md", "# a\nedit one\n", std::nullopt));
    ASSERT_TRUE(fake_.wait_for_requests(before + 1, std::chrono::seconds(60), "embeddings"));
    // The worker is held in the hung request: a wait with a limit gives up.
    EXPECT_FALSE(KnowledgeService::wait_for_reindex(0.01));
    for (const char* page : {"b", "c", "d"})
      ASSERT_TRUE(service.update_document(std::string("notes/") + page + ".md",
                                          std::string("# ") + page + "\nedited\n", std::nullopt));
    // Saves answer with index.md already regenerated.
    EXPECT_NE(testing_support::read_text(kb() / "index.md").find("- [d](./notes/d.md)"),
              std::string::npos);
    fake_.release_hangs();
    ASSERT_TRUE(KnowledgeService::wait_for_reindex());
  }
  // The ended worker let go of the manager.
  EXPECT_EQ(manager_.use_count(), 1);

  // The hung request failed; the three queued edits (and the first, left for the next sync) went
  // in one more sync, one request.
  auto sent = fake_.requests(kEmbeddingsEndpoint);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent.back().json()["input"], nlohmann::json::array({"# a\nedit one\n", "# b\nedited\n",
                                                                "# c\nedited\n", "# d\nedited\n"}));
  EXPECT_EQ(indexed_knowledge().size(), 4u);
}

}  // namespace
}  // namespace kiv::memory
