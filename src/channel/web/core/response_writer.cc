/*
 * Copies a handler's HttpResponse into the library's httplib::Response, and for streamed or event
 * answers installs a chunked content provider instead of a body. write_library_response filters
 * out the framing headers and settles the content type. It then picks one of two providers.
 * stream_provider calls the StreamProducer each time the library asks for more. hand_off_provider
 * gives the EventStream away on its first call. Both providers hold their producer or stream in a
 * shared_ptr, so every copy of the lambda shares one object.
 */
#include "channel/web/core/response_writer.h"

#include <fmt/format.h>
#include <httplib.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

httplib::ContentProviderWithoutLength stream_provider(std::shared_ptr<StreamProducer> producer,
                                                      const ServerState& state) {
  // Answers true to be called again and false to end the response. Once a write fails or the
  // server is stopping, the producer's writer answers false for that piece and every later one.
  return [producer = std::move(producer), &state](size_t, httplib::DataSink& sink) -> bool {
    bool failed = false;
    bool more = false;
    try {
      more = (*producer)([&](const char* data, size_t size) -> bool {
        if (failed || state.stopping.load()) {
          failed = true;
          return false;
        }
        // An empty piece writes nothing and keeps the stream going.
        if (size == 0) return true;
        if (!sink.write(data, size)) failed = true;
        return !failed;
      });
    } catch (const std::exception& e) {
      LOG_ERROR("[WebChannel] Streamed response failed: {}", e.what());
      return false;
    } catch (...) {
      LOG_ERROR("[WebChannel] Streamed response failed");
      return false;
    }
    if (failed) return false;
    // A producer answering false has no more pieces, so done() closes the chunked body. Otherwise
    // the library calls again for the next round.
    if (!more) sink.done();
    return true;
  };
}

// The first time the library wants the body (its head is written), hands the events over and
// ends the library's part of the answer.
httplib::ContentProviderWithoutLength hand_off_provider(std::shared_ptr<EventStream> events,
                                                        EventStreamHandOff hand_off) {
  return [events = std::move(events), hand_off = std::move(hand_off)](size_t,
                                                                      httplib::DataSink&) {
    // A default EventStream tests false. Clearing it after the move means a later call hands
    // nothing over.
    if (*events) hand_off(std::move(*events));
    *events = EventStream{};
    return false;
  };
}

}  // namespace

std::string chunk_frame(const char* data, size_t size) {
  // The hex length line comes first, e.g. size 26 gives "1a\r\n", then the data and a closing
  // CRLF. The reserve sizes the frame once for all three parts.
  std::string frame = fmt::format("{:x}\r\n", size);
  frame.reserve(frame.size() + size + 2);
  frame.append(data, size);
  frame.append("\r\n");
  return frame;
}

void write_library_response(HttpResponse& in, const httplib::Request& req, httplib::Response& out,
                            const ServerState& state, EventStreamHandOff hand_off) {
  out.status = in.status;
  std::string content_type = in.content_type;
  // A Content-Type header only fills in when in.content_type is empty, and the first such header
  // wins. Content-Length, Transfer-Encoding and Connection are left for the library to set.
  for (auto& [name, value] : in.headers) {
    if (iequals_ascii(name, "Content-Type")) {
      if (content_type.empty()) content_type = value;
    } else if (!iequals_ascii(name, "Content-Length") &&
               !iequals_ascii(name, "Transfer-Encoding") && !iequals_ascii(name, "Connection")) {
      out.set_header(name, value);
    }
  }
  // Without a hand-off, the events are waited for on this thread.
  if (!in.stream && in.events && !hand_off) in.stream = waiting_producer(std::move(in.events));
  // HEAD gets no provider and falls through to the plain path below. Its stream or events are
  // never asked for.
  if ((in.stream || in.events) && req.method != "HEAD") {
    // A compressor would hold streamed pieces back until it has enough to pack.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    out.set_chunked_content_provider(
        content_type.empty() ? "application/octet-stream" : content_type,
        in.stream ? stream_provider(std::make_shared<StreamProducer>(std::move(in.stream)), state)
                  : hand_off_provider(std::make_shared<EventStream>(std::move(in.events)),
                                      std::move(hand_off)));
    return;
  }
  if (!content_type.empty()) out.set_header("Content-Type", content_type);
  out.body = std::move(in.body);
}

}  // namespace kiv::web
