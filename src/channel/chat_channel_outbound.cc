// The outbound half of ChatChannel: one turn on a pool worker, from reply generation to the last
// delivery.
#include <filesystem>
#include <system_error>

#include "bridge/bridge.h"
#include "bridge/voice_provider.h"
#include "channel/chat_channel.h"
#include "channel/media_extract.h"
#include "channel/text_rules.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/runtime_identity.h"
#include "common/user_image_cache.h"
#include "common/utf8.h"
#include "config/config.h"
#include "message/channel_traits.h"
#include "message/chat_message.h"
#include "plugins/event.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// The pause between two deliveries of one turn: a caption and its picture, the spoken text and its
// voice, and before each extra reply.
constexpr milliseconds kBetweenDeliveries{300};
// The pause between media items taken from one text; it is skipped before the item at index 0
// only, so it still applies after a skipped item.
constexpr milliseconds kBetweenMedia{500};
// send_once indexes this array by attempt number, so it allows three attempts: a failure on
// attempt 0 waits 3000 ms, one on attempt 1 waits 6000 ms, and a failure on attempt 2 gives up, at
// most 9 seconds of waiting in all.
constexpr milliseconds kRetryWaits[] = {milliseconds(3000), milliseconds(6000)};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The reply an event holds after its handlers ran; an empty pointer counts as no reply.
std::optional<Reply> reply_of(EventContext& event) {
  // A null result from get, or a null pointer stored under "reply", both count as no reply;
  // otherwise the caller gets a copy of the Reply.
  auto* reply = event.get<std::shared_ptr<Reply>>("reply");
  if (!reply || !*reply) return std::nullopt;
  return **reply;
}

}  // namespace

// An absent agent id or session id becomes an empty string.
RuntimeIdentity ChatChannel::identity_for(const Context& context) {
  RuntimeIdentity identity;
  identity.agent_id = context.keys()->agent_id.value_or("");
  identity.session_id = context.keys()->session_id.value_or("");
  return identity;
}

// A turn runs generate_reply, then decorate_reply, then send_reply, with the identity scope held
// until return; an absent context or empty content ends the turn as a success with nothing sent,
// while errors from the first two steps are returned as failures.
Result<void> ChatChannel::handle(std::shared_ptr<Context> context) {
  if (!context || context->content().value_or("").empty()) return {};
  use_identity scope(identity_for(*context));
  LOG_DEBUG("[chat_channel] handling context: {}", context->to_string());
  auto reply = generate_reply(context);
  if (!reply) return fail(reply.error());
  LOG_DEBUG("[chat_channel] decorating reply: {}",
            *reply ? (*reply)->to_string() : std::string("None"));
  // This check comes before decoration, so any reply with absent or empty content is dropped here,
  // a media reply included.
  if (!*reply || !(*reply)->content || (*reply)->content->empty()) return {};
  auto decorated = decorate_reply(context, std::move(**reply));
  if (!decorated) return fail(decorated.error());
  // Decoration can leave no reply (no type or an unknown type), and then nothing is sent.
  if (*decorated) send_reply(context, std::move(**decorated));
  return {};
}

// Handlers of ON_HANDLE_CONTEXT get a shared, initially empty Reply to fill; unless one of them
// passes the event, the built-in handling below is chosen by context type.
Result<std::optional<Reply>> ChatChannel::generate_reply(std::shared_ptr<Context> context) {
  EventContext event(
      Event::ON_HANDLE_CONTEXT,
      {{"channel", this}, {"context", context}, {"reply", std::make_shared<Reply>()}});
  auto emitted = emit(event);
  if (!emitted) return fail(emitted.error());
  std::optional<Reply> reply = reply_of(event);
  // A passed event returns whatever the handlers left, which may be the empty Reply; handle then
  // drops it because it has no content.
  if (event.is_pass()) return reply;

  // A context with no type is handled as TEXT.
  const ContextType type = context->type().value_or(ContextType::TEXT);
  LOG_DEBUG("[chat_channel] type={}, content={}", type, context->content().value_or(""));
  switch (type) {
    case ContextType::TEXT:
    case ContextType::IMAGE_CREATE: {
      // The context's channel key is set from the event's "channel" entry before content is built.
      if (auto* channel = event.get<ChatChannel*>("channel")) context->keys()->channel = *channel;
      auto answer = build_reply_content(context->content().value_or(""), *context);
      if (!answer) return fail(answer.error());
      return std::optional<Reply>(std::move(*answer));
    }
    case ContextType::VOICE: {
      if (const auto& msg = context->keys()->msg) msg->prepare();
      const std::string file_path = context->content().value_or("");
      // Example: "/tmp/a.amr" gives "/tmp/a.wav"; if conversion fails, recognition runs on the
      // original file instead.
      std::string wav_path = std::filesystem::path(file_path).replace_extension(".wav").string();
      if (auto converted = any_to_wav(file_path, wav_path); !converted) {
        LOG_WARNING("[chat_channel]any to wav error, use raw path. {}", converted.error().message);
        wav_path = file_path;
      }
      std::optional<Reply> heard = safe_voice_to_text(wav_path);
      // A failed recognition becomes an ERROR reply, which the non-TEXT check below returns as the
      // turn's reply.
      if (!heard) heard = Reply(ReplyType::ERROR, "语音识别失败，请重试或发送文字消息");
      // Removal errors land in ec and are ignored; the wav file is removed only when it differs
      // from the original, so no file is removed twice.
      std::error_code ec;
      std::filesystem::remove(file_path, ec);
      if (wav_path != file_path) std::filesystem::remove(wav_path, ec);
      if (heard->type != ReplyType::TEXT) return heard;
      // The recognized text runs through generate_reply again as a new TEXT context on a copy of
      // the keys, so handlers see it like typed text; a context that compose_context declines
      // yields no reply.
      auto composed =
          compose_context(ContextType::TEXT, heard->content.value_or(""), *context->copy_keys());
      if (!composed) return fail(composed.error());
      if (!*composed) return std::optional<Reply>();
      return generate_reply(std::move(*composed));
    }
    case ContextType::IMAGE: {
      // An image only records its path and message in the user image cache under the session id;
      // whatever reply the handlers left is returned.
      CachedUserImage image;
      image.path = context->content().value_or("");
      image.msg = context->keys()->msg;
      const std::string session_id = context->keys()->session_id.value_or("");
      with_user_image_cache(
          [&](UserImageCache& cache) { cache.set(session_id, std::move(image)); });
      return reply;
    }
    // These types get no built-in handling, so only a handler's reply goes out.
    case ContextType::SHARING:
    case ContextType::FUNCTION:
    case ContextType::FILE:
      return reply;
    default:
      LOG_WARNING("[chat_channel] unknown context type: {}", type);
      return std::optional<Reply>();
  }
}

// Both a failing call and an empty result are logged and folded into nullopt.
std::optional<Reply> ChatChannel::safe_voice_to_text(const std::string& audio_path) {
  auto heard = build_voice_to_text(audio_path);
  if (!heard) {
    LOG_WARNING("[chat_channel] build_voice_to_text error: {}", heard.error().message);
    return std::nullopt;
  }
  if (!*heard) {
    LOG_WARNING("[chat_channel] build_voice_to_text returned None");
    return std::nullopt;
  }
  return std::move(**heard);
}

// Any result that is not a VOICE reply, one with no type included, is nullopt, so the caller keeps
// sending text.
std::optional<Reply> ChatChannel::safe_text_to_voice(const std::string& text) {
  auto spoken = build_text_to_voice(text);
  if (!spoken) {
    LOG_WARNING("[chat_channel] build_text_to_voice error, fallback to text: {}",
                spoken.error().message);
    return std::nullopt;
  }
  if (spoken->type != ReplyType::VOICE) {
    LOG_WARNING("[chat_channel] build_text_to_voice returned {}, fallback to text",
                spoken->type ? to_string(*spoken->type) : std::string("None"));
    return std::nullopt;
  }
  return std::move(*spoken);
}

// After ON_DECORATE_REPLY handlers run, a non-passed reply has unsupported types replaced by an
// ERROR reply, then gets formatted by type; desire_rtype is compared with the final type.
Result<std::optional<Reply>> ChatChannel::decorate_reply(std::shared_ptr<Context> context,
                                                         Reply input) {
  if (!input.type) return std::optional<Reply>();
  EventContext event(Event::ON_DECORATE_REPLY,
                     {{"channel", this},
                      {"context", context},
                      {"reply", std::make_shared<Reply>(std::move(input))}});
  auto emitted = emit(event);
  if (!emitted) return fail(emitted.error());
  std::optional<Reply> reply = reply_of(event);
  const std::optional<ReplyType> desire = context->keys()->desire_rtype;
  if (event.is_pass() || !reply || !reply->type) return reply;

  // The substituted ERROR reply then goes through the ERROR case below and gets the bracketed type
  // header.
  if (!supports_reply_type(*reply->type)) {
    std::string name = to_string(*reply->type);
    LOG_ERROR("[chat_channel]reply type not support: {}", name);
    reply = Reply(ReplyType::ERROR,
                  i18n::t("不支持发送的消息类型: ", "Unsupported message type: ") + name);
  }
  switch (*reply->type) {
    case ReplyType::TEXT: {
      std::string text = reply->content.value_or("");
      // When voice is wanted and supported, a successful conversion stores the original text in
      // voice_reply_text for send_reply and decorates the voice reply, which the VOICE case passes
      // through, ending the recursion; a failed conversion falls through to text formatting.
      if (desire && *desire == ReplyType::VOICE && supports_reply_type(ReplyType::VOICE)) {
        if (auto voice = safe_text_to_voice(text)) {
          context->keys()->voice_reply_text = text;
          return decorate_reply(context, std::move(*voice));
        }
      }
      // In a group, unless no_need_at is set, the sender's nickname is put on its own line before
      // the text after strip_space, and a missing message gives "@" with no name; the group prefix
      // and suffix wrap the result, mention included.
      if (context->keys()->isgroup.value_or(false)) {
        if (!context->keys()->no_need_at.value_or(false)) {
          const auto& msg = context->keys()->msg;
          std::string nick = msg ? msg->actual_user_nickname.value_or("") : std::string();
          text = "@" + nick + "\n" + std::string(strip_space(text));
        }
        text = conf().get_string("group_chat_reply_prefix", "") + text +
               conf().get_string("group_chat_reply_suffix", "");
      } else {
        text = conf().get_string("single_chat_reply_prefix", "") + text +
               conf().get_string("single_chat_reply_suffix", "");
      }
      reply->content = std::move(text);
      break;
    }
    case ReplyType::ERROR:
    case ReplyType::INFO:
      // Example: an INFO reply with content "x" becomes "[", the type's name, "]", a line break,
      // then "x".
      reply->content = "[" + to_string(*reply->type) + "]\n" + reply->content.value_or("");
      break;
    case ReplyType::IMAGE_URL:
    case ReplyType::VOICE:
    case ReplyType::IMAGE:
    case ReplyType::FILE:
    case ReplyType::VIDEO:
    case ReplyType::VIDEO_URL:
      break;
    default:
      LOG_ERROR("[chat_channel] unknown reply type: {}", to_string(*reply->type));
      return std::optional<Reply>();
  }
  // A mismatch with the desired type is only logged, and ERROR and INFO replies never count as
  // one.
  if (desire && reply->type != *desire && reply->type != ReplyType::ERROR &&
      reply->type != ReplyType::INFO)
    LOG_WARNING("[chat_channel] desire_rtype: {}, but reply type: {}", to_string(*desire),
                to_string(*reply->type));
  return reply;
}

// Handlers of ON_SEND_REPLY may replace or pass the reply; an emit failure is only logged, as this
// step has no result. Then one delivery path is chosen by type and channel traits, and extra
// replies follow.
void ChatChannel::send_reply(std::shared_ptr<Context> context, Reply input) {
  if (!input.type) return;
  EventContext event(Event::ON_SEND_REPLY, {{"channel", this},
                                            {"context", context},
                                            {"reply", std::make_shared<Reply>(std::move(input))}});
  if (auto emitted = emit(event); !emitted) {
    LOG_ERROR("[chat_channel] {}", emitted.error().message);
    return;
  }
  std::optional<Reply> reply = reply_of(event);
  if (event.is_pass() || !reply || !reply->type) return;

  LOG_DEBUG("[chat_channel] sending reply: {}, context: {}", reply->to_string(),
            context->to_string());
  const ContextKeys& keys = *context->keys();
  const std::string channel_type = keys.channel_type.value_or("");
  const ReplyType type = *reply->type;
  // On a channel whose traits say media links are not rendered, a text's media references are also
  // delivered as separate media messages.
  if (type == ReplyType::TEXT && !channel_traits(channel_type).renders_media_links) {
    extract_and_send_images(*reply, *context);
  } else if (type == ReplyType::IMAGE_URL && reply->text_content && !reply->text_content->empty()) {
    send_once(Reply(ReplyType::TEXT, *reply->text_content), *context);
    sleep_for(kBetweenDeliveries);
    Reply picture = *reply;
    picture.text_content.reset();
    send_once(picture, *context);
  } else if (type == ReplyType::VOICE && keys.voice_reply_text &&
             !keys.feishu_streamed.value_or(false) &&
             channel_traits(channel_type).sends_voice_reply_text) {
    send_once(Reply(ReplyType::TEXT, *keys.voice_reply_text), *context);
    sleep_for(kBetweenDeliveries);
    send_once(*reply, *context);
  } else {
    send_once(*reply, *context);
  }
  // Extra replies are sent as they are, with no decoration or send events, each after the delivery
  // pause.
  for (const Reply& extra : reply->extra_replies) {
    sleep_for(kBetweenDeliveries);
    LOG_DEBUG("[chat_channel] sending extra reply: {}", extra.to_string());
    send_once(extra, *context);
  }
}

// The full text is sent unchanged first, references included, and then each extracted item in
// order; a text with no media is sent once like any other reply.
void ChatChannel::extract_and_send_images(const Reply& reply, Context& context) {
  const std::string text = reply.content.value_or("");
  std::vector<MediaRef> media = extract_media(text);
  if (media.empty()) {
    send_once(reply, context);
    return;
  }
  LOG_INFO("[chat_channel] Extracted {} media item(s) from reply", media.size());
  LOG_INFO("[chat_channel] Sending text content before media: {}...", utf8::prefix(text, 100));
  send_once(reply, context);
  LOG_INFO("[chat_channel] Text sent, now sending {} media item(s)", media.size());

  // sendable_roots fills workspace as an out-parameter; both bound how local paths resolve.
  std::filesystem::path workspace;
  const auto roots = sendable_roots(context.keys()->session_id.value_or(""),
                                    context.keys()->agent_id.value_or(""), workspace);
  for (size_t i = 0; i < media.size(); ++i) {
    const MediaRef& item = media[i];
    const char* kind = item.kind == MediaKind::kVideo ? "video" : "image";
    Reply out;
    if (starts_with(item.location, "http://") || starts_with(item.location, "https://")) {
      if (item.kind == MediaKind::kVideo) {
        out = Reply(ReplyType::VIDEO_URL, item.location);
        out.file_name = item.location.substr(item.location.rfind('/') + 1);
      } else {
        out = Reply(ReplyType::IMAGE_URL, item.location);
      }
    } else {
      std::filesystem::path local = resolve_sendable_file(item.location, workspace, roots);
      // An item that does not resolve is skipped and the remaining items are still sent.
      if (local.empty()) {
        LOG_WARNING("[chat_channel] Media file not found or invalid URL: {}", item.location);
        continue;
      }
      if (item.kind == MediaKind::kVideo) {
        out = Reply(ReplyType::VIDEO, "file://" + local.string());
        out.file_name = local.filename().string();
      } else {
        out = Reply(ReplyType::IMAGE_URL, "file://" + local.string());
      }
    }
    if (i > 0) sleep_for(kBetweenMedia);
    send_once(out, context);
    LOG_INFO("[chat_channel] Sent {} {}/{}: {}...", kind, i + 1, media.size(),
             utf8::prefix(item.location, 50));
  }
}

// Always returns success, because send_once only logs its failures.
Result<void> ChatChannel::send_interim(const Reply& reply, Context& context) {
  send_once(reply, context);
  return {};
}

// Each attempt turns an exception from send into a kInternal failure; success or a not-implemented
// error ends at once, and any other failure waits kRetryWaits[attempt] before the next try.
void ChatChannel::send_once(const Reply& reply, Context& context) {
  for (size_t attempt = 0;; ++attempt) {
    Result<void> sent;
    try {
      sent = send(reply, context);
    } catch (const std::exception& e) {
      sent = fail(ErrorCode::kInternal, e.what());
    } catch (...) {
      sent = fail(ErrorCode::kInternal, "unknown failure");
    }
    if (sent) return;
    LOG_ERROR("[chat_channel] sendMsg error: {}", sent.error().message);
    if (is_not_implemented(sent.error())) return;
    if (attempt >= 2) return;
    sleep_for(kRetryWaits[attempt]);
  }
}

}  // namespace kiv
