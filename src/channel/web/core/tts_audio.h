// The console's spoken-reply helpers that the voice routes share with the console's channel.
#pragma once

#include <string>

namespace kiv::web {

// Whether a speech provider is usable: `text_to_voice` is set, or one of the suggested speech
// vendors has a real (non-placeholder) API key.
bool tts_provider_ready();
// Moves the audio file at `audio_path` into the upload folder of `agent_id` ("" the default
// agent) under a fresh "voice_reply_" name and answers its /uploads/ link; "" on failure
// (logged). Safe for concurrent use.
std::string publish_tts_audio(const std::string& audio_path, const std::string& agent_id);

}  // namespace kiv::web
