// ChannelTraits: what a channel type does that the layers below the channels must know, declared
// by the channel when it registers its type id. The core asks these traits instead of naming a
// concrete channel.
//
// The process-wide directory maps a registered type id to its traits; a type that was never
// registered has the default traits (as the struct initialises them). The channel factory fills it
// when a channel type is registered with the process table; the bridge and start-up read it, and
// hand the traits (or the type ids that have one) to the agent loop, the prompt builder and the
// conversation store as values.
//
// Thread-safety: the directory is safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct ChannelTraits {
  // The built-in web console: started before the other channels, never the primary channel, left
  // out of cloud mode, added at start-up when the `web_console` setting asks for it, and not named
  // in the agent's runtime line when it is the only channel.
  bool is_console = false;
  // With thinking on, the model's reasoning is shown inline in the streamed answer.
  bool shows_thinking_inline = false;
  // Lists its conversations itself: they never expire from the conversation store.
  bool keeps_sessions = false;
  // Shows the picture and file links of a text reply itself; the common outbound pipeline does not
  // send them as separate messages.
  bool renders_media_links = false;
  // Sends the first so many interim texts of a turn (what the model says before it calls tools)
  // at once and holds the later ones, to send them as one message before the final reply. None:
  // each goes out as it comes (personal WeChat declares AgentEventHandler's
  // WEIXIN_THINKING_INSTANT_MAX).
  std::optional<size_t> interim_texts_before_merging;
  // A voice reply whose text is known is preceded by that text as a message of its own.
  bool sends_voice_reply_text = true;

  bool operator==(const ChannelTraits&) const = default;
};

// Adds or replaces the traits of `type` (a normalised channel type id).
void register_channel_traits(std::string type, ChannelTraits traits);
// The traits registered for `type`; the default traits for a type never registered.
ChannelTraits channel_traits(std::string_view type);
// The registered type ids whose `trait` is true, sorted.
std::vector<std::string> channel_types_with(bool ChannelTraits::*trait);
// The registered type id whose traits say is_console (the first, sorted); none when no console
// is registered.
std::optional<std::string> console_channel_type();
// Forgets every registration.
void clear_channel_traits_for_test();

}  // namespace kiv
