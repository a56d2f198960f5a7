// Long-term memory end to end: the real service, a scripted model that writes a daily note, finds
// it with memory_search and reads it with memory_get, and the tool results read back from what
// the model was sent next.
#include <string>
#include <vector>

#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::FakeToolCall;
using testing_support::kChatEndpoint;

struct MemoryProcessTest : ServiceProcessTest {
  void script_call(const std::string& id, const std::string& name, const json& args) {
    model.enqueue(kChatEndpoint,
                  FakeAnswer::streamed_tool_calls({FakeToolCall{id, name, {args.dump()}}}));
  }
  std::string tool_output(const std::string& id) const {
    for (const auto& request : model.requests()) {
      for (const auto& m : request.json().value("messages", json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id &&
            m["content"].is_string())
          return m["content"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no tool result for " << id;
    return "";
  }
};

TEST_F(MemoryProcessTest, AgentFindsAndReadsWhatItWroteAndNothingElse) {
  const fs::path root = data_root("memory");
  write_text(root / "workspace" / "MEMORY.md", "# Memory\n- prefers green tea\n");
  // The write marks the index dirty, so the search syncs before it looks. (Not a dated note: an
  // old date would decay it below the minimum score.)
  script_call("call_write", "write",
              {{"path", "memory/launch.md"},
               {"content", "# Launch\nThe launch code word is heliotrope.\n"}});
  script_call("call_search", "memory_search", {{"query", "heliotrope"}});
  script_call("call_get", "memory_get",
              {{"path", "memory/launch.md"}, {"start_line", 2}, {"num_lines", 1}});
  script_call("call_secret", "memory_get", {{"path", "../../.kiv/.env"}});
  script_answer("Noted.");
  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  service->type("What was the code word?");
  ASSERT_TRUE(service->wait_output("Noted.\n\n\nUser: ")) << service->output();
  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();

  const std::string found = tool_output("call_search");
  EXPECT_NE(found.find("Found 1 relevant memories:"), std::string::npos) << found;
  EXPECT_NE(found.find("1. memory/launch.md (lines 1-3)"), std::string::npos) << found;
  EXPECT_NE(found.find("Snippet: # Launch\nThe launch code word is heliotrope."),
            std::string::npos)
      << found;
  EXPECT_EQ(tool_output("call_get"),
            "File: memory/launch.md\nLines: 2-2 (total: 3)\n\nThe launch code word is "
            "heliotrope.");
  EXPECT_EQ(tool_output("call_secret"), "Error: Access denied: path outside workspace");
  EXPECT_TRUE(fs::exists(root / "workspace" / "memory" / "long-term" / "index.db"));
}

// The stand-alone rebuild: done (0) with an embedding provider, refused (1) without one; the
// Markdown files are never touched.
TEST_F(MemoryProcessTest, RebuildEntryEmbedsEverythingAgainOrSaysWhyNot) {
  const fs::path root = data_root("rebuild");
  const std::string note = "# Note\nkeep the receipts\n";
  write_text(root / "workspace" / "memory" / "note.md", note);
  auto service = start(root, {"--rebuild-memory-index"});
  ASSERT_TRUE(service);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  EXPECT_NE(service->output().find("[RebuildIndex] Done. removed=0, chunks="), std::string::npos)
      << service->output();
  EXPECT_FALSE(model.requests(testing_support::kEmbeddingsEndpoint).empty());
  EXPECT_EQ(read_text(root / "workspace" / "memory" / "note.md"), note);

  const fs::path keyless = data_root("keyless", {{"open_ai_api_key", ""}});
  service = start(keyless, {"--rebuild-memory-index"});
  ASSERT_TRUE(service);
  EXPECT_EQ(service->wait_exit(), 1) << service->output();
  EXPECT_NE(service->output().find("No embedding provider could be initialized"),
            std::string::npos)
      << service->output();
}

}  // namespace
}  // namespace kiv::app
