/*
 * Translates between chat-completions shapes and the OpenAI Responses API. Model-family checks and
 * the configured api type decide when the Responses API is used. messages_to_input and
 * tools_to_responses rewrite a chat request as Responses input items and function tools, and
 * build_responses_payload assembles them with tool choice, reasoning effort and output format.
 * responses_to_chat_completion turns a finished response back into one chat.completion record.
 * ResponsesChunkMapper converts streamed Responses events into chat.completion.chunk records; it
 * keeps tool-call indexes and end flags between map calls, and finish must follow the last event
 * so a closing chunk exists.
 */
#include "models/openai/responses_adapter.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text_util.h"
#include "models/openai/json_access.h"
#include "models/openai/openai_chunk_codec.h"

namespace kiv {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// For example "  Responses " becomes "responses".
std::string trim_lower(std::string_view text) { return ascii_lower(trim_ascii(text)); }

using openai_json::member;
using openai_json::text_member;

template <typename J>
bool has_value(const J* value) {
  // Treats a missing member and a JSON null alike as absent.
  return value != nullptr && !value->is_null();
}

std::string dump(const ordered_json& value) {
  // Invalid UTF-8 is replaced rather than thrown on, and non-ASCII text is kept as is.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Content of a message item: text stays text, a list becomes parts, anything else its text form.
ordered_json map_content(const ordered_json* content, const std::string& role) {
  // Missing content becomes "", which empty_content counts as empty, so the caller drops the
  // message.
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return *content;
  // An object or number is sent as its compact JSON text.
  if (!content->is_array()) return dump(*content);
  ordered_json parts = ordered_json::array();
  for (const ordered_json& block : *content) {
    if (!block.is_object()) continue;
    std::string type = text_member(block, "type");
    // Text parts are retyped by role: output_text for the assistant, input_text for everyone else;
    // empty text parts are skipped.
    if (type == "text" || type == "input_text" || type == "output_text") {
      std::string text = text_member(block, "text");
      if (text.empty()) continue;
      parts.push_back(ordered_json{{"type", role == "assistant" ? "output_text" : "input_text"},
                                   {"text", std::move(text)}});
    } else if ((type == "image_url" || type == "input_image") && role == "user") {
      const ordered_json* image = member(block, "image_url");
      std::string url;
      if (image != nullptr && image->is_object()) {
        url = text_member(*image, "url");
      } else if (image != nullptr && image->is_string()) {
        url = image->get<std::string>();
      }
      if (url.empty()) continue;
      parts.push_back(ordered_json{{"type", "input_image"}, {"image_url", std::move(url)}});
    }
  }
  // May be an empty array when no block qualified; callers test it with empty_content.
  return parts;
}

bool empty_content(const ordered_json& content) {
  return (content.is_string() && content.get_ref<const std::string&>().empty()) ||
         (content.is_array() && content.empty());
}

std::string tool_output(const ordered_json* content) {
  // Tool results are always flattened to one string, since function_call_output takes text.
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const ordered_json& block : *content) {
      if (!block.is_object()) continue;
      const ordered_json* type = member(block, "type");
      std::string type_text = text_member(block, "type");
      // A block with no type (or a null one) counts as text; for example
      // [{type:"text",text:"a"},{type:"image"},{text:"b"}] gives "a b".
      if (has_value(type) && type_text != "text" && type_text != "output_text") continue;
      if (!first) out += ' ';
      out += text_member(block, "text");
      first = false;
    }
    return out;
  }
  return dump(*content);
}

// {input,output,total}_tokens -> {prompt,completion,total}_tokens; missing counts 0.
json map_usage(const json* usage) {
  // A missing or non-numeric count becomes 0.
  auto count = [&](std::string_view key) -> json {
    const json* value = usage == nullptr ? nullptr : member(*usage, key);
    return value != nullptr && value->is_number() ? *value : json(0);
  };
  return json{{"prompt_tokens", count("input_tokens")},
              {"completion_tokens", count("output_tokens")},
              {"total_tokens", count("total_tokens")}};
}

std::string finish_reason_of(const json* response, bool saw_tool_call) {
  // Only an incomplete response cut by max_output_tokens maps to "length"; other incomplete
  // reasons fall through to tool_calls or stop.
  if (response != nullptr && text_member(*response, "status") == "incomplete") {
    const json* details = member(*response, "incomplete_details");
    if (details != nullptr && text_member(*details, "reason") == "max_output_tokens") {
      return "length";
    }
  }
  return saw_tool_call ? "tool_calls" : "stop";
}

}  // namespace

bool is_responses_only_model(std::string_view model) {
  // Trimmed and lower-cased before the prefix test, unlike is_gpt5_reasoning_model.
  return trim_lower(model).starts_with(RESPONSES_ONLY_MODEL_PREFIX);
}

bool is_gpt5_reasoning_model(std::string_view model) {
  if (model.empty()) return false;
  // Lower-cased but not trimmed: "O3-mini" matches, " gpt-5" does not.
  const std::string lower = ascii_lower(model);
  for (std::string_view prefix : {"gpt-5", "o1", "o3", "o4"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

std::string resolve_api_type(std::string_view api_type) {
  // Unknown or empty values fall back to API_TYPE_AUTO; a known value is returned trimmed and
  // lower-cased.
  std::string value = trim_lower(api_type);
  if (value == API_TYPE_AUTO || value == API_TYPE_CHAT || value == API_TYPE_RESPONSES) {
    return value;
  }
  return std::string(API_TYPE_AUTO);
}

bool use_responses_api(std::string_view model, std::string_view api_type) {
  std::string type = resolve_api_type(api_type);
  if (type == API_TYPE_RESPONSES) return true;
  if (type == API_TYPE_CHAT) return false;
  // In auto mode only Responses-only models are sent to the Responses API.
  return is_responses_only_model(model);
}

std::optional<std::string> normalize_effort(std::string_view effort, std::string_view model) {
  std::string value = trim_lower(effort);
  // An empty effort gives no reasoning member at all.
  if (value.empty()) return std::nullopt;
  // Only for Responses-only models, or when no model is known, are the listed efforts replaced;
  // every other value passes through unchecked.
  if (model.empty() || is_responses_only_model(model)) {
    for (std::string_view missing : RESPONSES_ONLY_MISSING_EFFORTS) {
      if (value == missing) return std::string(RESPONSES_ONLY_EFFORT_REPLACEMENT);
    }
  }
  return value;
}

std::optional<std::string> responses_reasoning_effort(
    std::string_view model, bool thinking_enabled,
    const std::optional<std::string>& reasoning_effort) {
  // The order matters: a Responses-only model keeps the given effort even with thinking off; a
  // GPT-5 or o-series model with thinking off is pinned to "none"; any other model with thinking
  // off sends none.
  if (is_responses_only_model(model)) return reasoning_effort;
  if (thinking_enabled) return reasoning_effort;
  if (is_gpt5_reasoning_model(model)) return std::string("none");
  return std::nullopt;
}

ordered_json messages_to_input(const ordered_json& messages) {
  ordered_json items = ordered_json::array();
  // Anything but an array yields no items; non-object entries are skipped below.
  if (!messages.is_array()) return items;
  for (const ordered_json& message : messages) {
    if (!message.is_object()) continue;
    std::string role = text_member(message, "role");
    const ordered_json* content = member(message, "content");
    if (role == "tool") {
      // Tool results become function_call_output items tied to the call by tool_call_id.
      items.push_back(ordered_json{{"type", "function_call_output"},
                                   {"call_id", text_member(message, "tool_call_id")},
                                   {"output", tool_output(content)}});
      continue;
    }
    const ordered_json* tool_calls = member(message, "tool_calls");
    // An assistant turn with tool calls becomes its text (when any) as a message item, then one
    // function_call item per call in the same order; empty arguments are sent as "{}".
    if (role == "assistant" && tool_calls != nullptr && tool_calls->is_array() &&
        !tool_calls->empty()) {
      ordered_json mapped = map_content(content, role);
      if (!empty_content(mapped)) {
        items.push_back(ordered_json{{"role", "assistant"}, {"content", std::move(mapped)}});
      }
      for (const ordered_json& call : *tool_calls) {
        if (!call.is_object()) continue;
        const ordered_json* function = member(call, "function");
        std::string name = function != nullptr ? text_member(*function, "name") : "";
        std::string arguments = function != nullptr ? text_member(*function, "arguments") : "";
        items.push_back(ordered_json{{"type", "function_call"},
                                     {"call_id", text_member(call, "id")},
                                     {"name", name},
                                     {"arguments", arguments.empty() ? "{}" : arguments}});
      }
      continue;
    }
    if (role != "system" && role != "developer" && role != "user" && role != "assistant") {
      // Unknown roles are sent as user, which also lets their image parts through map_content.
      role = "user";
    }
    ordered_json mapped = map_content(content, role);
    // A message whose content maps to nothing is dropped entirely.
    if (empty_content(mapped)) continue;
    items.push_back(ordered_json{{"role", role}, {"content", std::move(mapped)}});
  }
  return items;
}

ordered_json tools_to_responses(const ordered_json& tools) {
  // Accepts both the chat shape {type, function:{...}} and a flat tool object.
  if (!tools.is_array()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    const ordered_json* function = member(tool, "function");
    const ordered_json& source = function != nullptr && function->is_object() ? *function : tool;
    ordered_json item{{"type", "function"}};
    if (const ordered_json* name = member(source, "name"); has_value(name)) item["name"] = *name;
    if (const ordered_json* description = member(source, "description"); has_value(description)) {
      item["description"] = *description;
    }
    const ordered_json* parameters = member(source, "parameters");
    // input_schema is consulted only for the flat shape, when no function object was found.
    if (!has_value(parameters) && &source == &tool) parameters = member(source, "input_schema");
    // Parameters default to an empty schema object.
    item["parameters"] = has_value(parameters) ? *parameters : ordered_json::object();
    if (const ordered_json* strict = member(source, "strict"); has_value(strict)) {
      item["strict"] = *strict;
    }
    out.push_back(std::move(item));
  }
  // Null rather than [] so build_responses_payload leaves out both tools and tool_choice.
  if (out.empty()) return nullptr;
  return out;
}

ordered_json build_responses_payload(std::string_view model, const ordered_json& messages,
                                     const ordered_json& tools,
                                     const ResponsesPayloadOptions& options) {
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  body["input"] = messages_to_input(messages);
  ordered_json mapped_tools = tools_to_responses(tools);
  if (!mapped_tools.is_null()) {
    body["tools"] = std::move(mapped_tools);
    // Defaults to "auto" and is written only when tools exist; strings such as "none" pass as they
    // are.
    ordered_json choice = options.tool_choice != nullptr && !options.tool_choice->is_null()
                              ? *options.tool_choice
                              : ordered_json("auto");
    // The chat form {type:"function",function:{name}} is flattened to {type:"function",name}.
    if (choice.is_object() && text_member(choice, "type") == "function") {
      const ordered_json* function = member(choice, "function");
      if (function != nullptr && function->is_object()) {
        choice = ordered_json{{"type", "function"}, {"name", text_member(*function, "name")}};
      }
    }
    body["tool_choice"] = std::move(choice);
  }
  // Zero is treated as unset.
  if (options.max_output_tokens && *options.max_output_tokens != 0) {
    body["max_output_tokens"] = *options.max_output_tokens;
  }
  if (options.reasoning_effort) {
    // normalize_effort may return nothing (an empty effort), and then no reasoning member is sent.
    if (auto effort = normalize_effort(*options.reasoning_effort, model)) {
      body["reasoning"] = ordered_json{{"effort", *effort}};
    }
  }
  if (options.response_format != nullptr && options.response_format->is_object()) {
    const ordered_json& format = *options.response_format;
    std::string type = text_member(format, "type");
    // json_object maps directly; json_schema hoists the members of json_schema beside type; any
    // other format type is ignored.
    if (type == "json_object") {
      body["text"] = ordered_json{{"format", ordered_json{{"type", "json_object"}}}};
    } else if (type == "json_schema") {
      ordered_json out{{"type", "json_schema"}};
      if (const ordered_json* schema = member(format, "json_schema");
          schema != nullptr && schema->is_object()) {
        for (auto it = schema->begin(); it != schema->end(); ++it) {
          // A "type" key inside json_schema is skipped so it cannot overwrite "json_schema".
          if (it.key() != "type") out[it.key()] = it.value();
        }
      }
      body["text"] = ordered_json{{"format", std::move(out)}};
    }
  }
  // store is always written, true or false.
  body["store"] = options.store;
  return body;
}

json responses_to_chat_completion(const json& result) {
  // A failed response becomes an error record with status 500, shaped like a stream error chunk;
  // error is true when the response carries none.
  if (text_member(result, "status") == "failed") {
    const json* error = member(result, "error");
    std::string message = error != nullptr ? text_member(*error, "message") : "";
    if (message.empty()) message = "Responses request failed";
    return json{{"error", has_value(error) ? *error : json(true)},
                {"message", message},
                {"status_code", 500}};
  }
  // Text is concatenated from output_text and refusal parts across all message items, in output
  // order.
  std::string text;
  json tool_calls = json::array();
  if (const json* output = member(result, "output"); output != nullptr && output->is_array()) {
    for (const json& item : *output) {
      if (!item.is_object()) continue;
      std::string type = text_member(item, "type");
      if (type == "message") {
        const json* parts = member(item, "content");
        if (parts == nullptr || !parts->is_array()) continue;
        for (const json& part : *parts) {
          std::string part_type = text_member(part, "type");
          if (part_type == "output_text") text += text_member(part, "text");
          if (part_type == "refusal") text += text_member(part, "refusal");
        }
      } else if (type == "function_call") {
        std::string id = text_member(item, "call_id");
        // call_id is preferred; the item id is the fall-back.
        if (id.empty()) id = text_member(item, "id");
        std::string arguments = text_member(item, "arguments");
        tool_calls.push_back(
            json{{"id", id},
                 {"type", "function"},
                 {"function", json{{"name", text_member(item, "name")},
                                   {"arguments", arguments.empty() ? "{}" : arguments}}}});
      }
    }
  }
  // Content is null when no text arrived, as for a turn with only tool calls.
  json message{{"role", "assistant"}, {"content", text.empty() ? json() : json(text)}};
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  const json* usage = member(result, "usage");
  // Missing id or model become ""; there is always exactly one choice with index 0, and usage is
  // all zeros when absent.
  return json{
      {"id", text_member(result, "id")},
      {"object", "chat.completion"},
      {"model", text_member(result, "model")},
      {"choices",
       json::array({json{{"index", 0},
                         {"message", std::move(message)},
                         {"finish_reason", finish_reason_of(&result, !tool_calls.empty())}}})},
      {"usage", map_usage(usage != nullptr && usage->is_object() ? usage : nullptr)},
  };
}

json ResponsesChunkMapper::chunk(json delta, const json& finish_reason,
                                 const std::string& model) const {
  return json{{"object", "chat.completion.chunk"},
              {"model", model},
              {"choices",
               json::array({json{
                   {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

int ResponsesChunkMapper::tool_index(const json& event) {
  // Each distinct output_index gets the next chat index in first-seen order; a missing or
  // non-integer output_index counts as 0. Example: output_index 3 then 5 give 0 and 1, and a later
  // event with 3 gives 0 again.
  const json* position = member(event, "output_index");
  int64_t key = position != nullptr && position->is_number_integer() ? position->get<int64_t>() : 0;
  auto [it, inserted] = indexes_.try_emplace(key, next_index_);
  if (inserted) {
    ++next_index_;
    saw_tool_call_ = true;
  }
  return it->second;
}

bool ResponsesChunkMapper::map(const json& event, std::vector<json>& out) {
  // After an error chunk every further call returns false and adds nothing.
  if (ended_) return false;
  // Non-object events are ignored and the stream goes on.
  if (!event.is_object()) return true;
  const json* type_value = member(event, "type");
  // An untyped event is passed through as it is and ends the stream when its error member is
  // truthy; otherwise it is ignored.
  if (!has_value(type_value)) {
    const json* error = member(event, "error");
    if (error != nullptr && json_truthy(*error)) {
      out.push_back(event);
      ended_ = true;
      return false;
    }
    return true;
  }
  const std::string type = text_member(event, "type");
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    std::string delta = text_member(event, "delta");
    // Empty deltas emit no chunk.
    if (!delta.empty()) out.push_back(chunk(json{{"content", delta}}, nullptr, model_));
  } else if (type == "response.reasoning_summary_text.delta" ||
             type == "response.reasoning_text.delta") {
    std::string delta = text_member(event, "delta");
    // Reasoning summaries and full reasoning text both go to reasoning_content.
    if (!delta.empty()) out.push_back(chunk(json{{"reasoning_content", delta}}, nullptr, model_));
  } else if (type == "response.output_item.added") {
    const json* item = member(event, "item");
    // Other added items, such as messages or reasoning, produce no chunk.
    if (item == nullptr || text_member(*item, "type") != "function_call") return true;
    int index = tool_index(event);
    saw_tool_call_ = true;
    std::string id = text_member(*item, "call_id");
    if (id.empty()) id = text_member(*item, "id");
    // The first chunk of a call carries its id, name and empty arguments; later argument deltas
    // carry only the index.
    json piece{{"index", index},
               {"id", id},
               {"type", "function"},
               {"function", json{{"name", text_member(*item, "name")}, {"arguments", ""}}}};
    out.push_back(chunk(json{{"tool_calls", json::array({std::move(piece)})}}, nullptr, model_));
  } else if (type == "response.function_call_arguments.delta") {
    // Argument deltas find their call by the same output_index; one whose item was never announced
    // gets a fresh index.
    int index = tool_index(event);
    std::string delta = text_member(event, "delta");
    if (!delta.empty()) {
      json piece{{"index", index}, {"function", json{{"arguments", delta}}}};
      out.push_back(chunk(json{{"tool_calls", json::array({std::move(piece)})}}, nullptr, model_));
    }
  } else if (type == "response.completed" || type == "response.incomplete") {
    const json* response = member(event, "response");
    std::string model =
        model_.empty() && response != nullptr ? text_member(*response, "model") : model_;
    json out_chunk = chunk(json::object(), finish_reason_of(response, saw_tool_call_), model);
    const json* usage = response != nullptr ? member(*response, "usage") : nullptr;
    // Usage rides on the closing chunk only when the response gives it as an object.
    if (usage != nullptr && usage->is_object()) out_chunk["usage"] = map_usage(usage);
    out.push_back(std::move(out_chunk));
    // Marks the closing chunk as sent so finish() does not add a second one; later events are
    // still mapped.
    finished_ = true;
  } else if (type == "response.failed" || type == "error") {
    const json* error = member(event, "error");
    // The error is taken from the event itself, else from its response.
    if (!has_value(error)) {
      const json* response = member(event, "response");
      error = response != nullptr ? member(*response, "error") : nullptr;
    }
    std::string message = error != nullptr ? text_member(*error, "message") : "";
    if (message.empty()) message = "Responses stream error";
    std::string code;
    if (const json* code_value = error != nullptr ? member(*error, "code") : nullptr;
        has_value(code_value)) {
      // A non-string code keeps its JSON text, so 429 becomes "429".
      code = code_value->is_string() ? code_value->get<std::string>() : code_value->dump();
    }
    std::string error_type = error != nullptr ? text_member(*error, "type") : "";
    LOG_ERROR("[Responses] stream error: {} (code={})", message, code);
    // The same error-chunk shape the client uses for stream failures, with status 500.
    out.push_back(json{{"error", json{{"message", message}, {"code", code}, {"type", error_type}}},
                       {"message", message},
                       {"status_code", 500}});
    ended_ = true;
    return false;
  }
  return true;
}

void ResponsesChunkMapper::finish(std::vector<json>& out) {
  // A closing chunk is added only when neither a completion nor an error arrived; for example a
  // stream cut after deltas ends with "stop" or "tool_calls" and no usage.
  if (finished_ || ended_) return;
  finished_ = true;
  out.push_back(chunk(json::object(), saw_tool_call_ ? "tool_calls" : "stop", model_));
}

std::vector<json> responses_stream_to_chat_chunks(const std::vector<json>& events,
                                                  std::string_view model) {
  ResponsesChunkMapper mapper{std::string(model)};
  std::vector<json> out;
  for (const json& event : events) {
    // Stops at the first event that ends the stream, without calling finish.
    if (!mapper.map(event, out)) return out;
  }
  mapper.finish(out);
  return out;
}

}  // namespace kiv
