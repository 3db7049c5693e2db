#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/playback_state.h"
#include "http/request.h"
#include "http/response.h"
#include "transcription/note.h"

namespace vocanta {

// What issuing and answering play links use of the core. On the core's strand only.
struct PlaybackContext {
  PlaybackState& state;
  const std::filesystem::path& root;
  // The note of an id; throws LocalFailure 404 when there is none.
  std::function<const LocalNote&(std::string_view id)> note;
  // The time tickets are issued at and checked against.
  const std::function<PlaybackState::Clock::time_point()>& now;
};

// The play links of every part of `note`, under a fresh ticket; the links carry the service
// port, read from the request's validated "host" header.
LocalResponse playbackLinks(PlaybackContext& context, const LocalNote& note,
                            const LocalRequest& request);

// The answer to one play link: the part's bytes (whole or the requested range) when the
// ticket is valid for the note.
LocalResponse playPart(PlaybackContext& context, const std::string& ticket,
                       const std::string& noteId, const std::string& part,
                       const LocalRequest& request);

}  // namespace vocanta
