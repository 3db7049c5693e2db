// Playback of stored parts through ticketed links: the links of a note, and the answer to one.
#include "core/playback_tickets.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/local_failure.h"
#include "base/media_types.h"
#include "base/text.h"
#include "core/media_endpoints_ranges.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/os/files.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

namespace fs = std::filesystem;

const char kLinkExpired[] = "Playback link expired; reopen the note";
const char kPartNotFound[] = "Audio part not found";

// Counted from the moment the links are issued; playing a part does not extend it.
constexpr std::chrono::seconds kTicketLifetime{3600};

// The key of a ticket in the ticket table: its SHA-256 in hexadecimal.
std::string ticketKey(const std::string& ticket) {
  return crypto::hexLower(crypto::sha256(ticket));
}

// The service port of a request: the port of its "host" header, which the connection has
// already checked to be this service's own "127.0.0.1:<port>" or "localhost:<port>".
std::string servicePort(const LocalRequest& request) {
  std::string host = request.header("host");
  size_t colon = host.rfind(':');
  // "localhost:14000" gives "14000"; a header without a colon leaves the port empty.
  std::string port = colon == std::string::npos ? std::string() : host.substr(colon + 1);
  std::optional<int64_t> number = text::decimalDigits(port);
  if (!number || *number < 1 || *number > 65535) {
    throw LocalFailure(403, "Invalid local host");
  }
  return port;
}

}  // namespace

LocalResponse playbackLinks(PlaybackContext& context, const LocalNote& note,
                            const LocalRequest& request) {
  PlaybackState& playback = context.state;
  std::string prefix = "http://127.0.0.1:" + servicePort(request) + "/v1/play/";
  const PlaybackState::Clock::time_point now = context.now();
  // Expired tickets leave the table only here, when new links are issued, so playPart has to check
  // the expiry itself.
  std::erase_if(playback.tickets, [now](const auto& entry) { return entry.second.expires <= now; });
  // The table keeps only the digest of the ticket; the ticket itself leaves in the links and
  // cannot be read back from the state afterwards.
  std::string ticket = crypto::randomUUID() + crypto::randomUUID();
  playback.tickets.insert_or_assign(ticketKey(ticket),
                                    PlaybackState::Ticket{note.id, now + kTicketLifetime});

  nlohmann::json links = nlohmann::json::array();
  for (int64_t part = 0; part < note.parts; ++part) {
    // A note with two parts gets links ending in /0 and /1. The count alone decides, so a link can
    // name a part that is not stored, which playPart answers with 404.
    links.push_back(prefix + ticket + "/" + note.id + "/" + std::to_string(part));
  }
  return LocalResponse::json({{"parts", std::move(links)}});
}

LocalResponse playPart(PlaybackContext& context, const std::string& ticket,
                       const std::string& noteId, const std::string& part,
                       const LocalRequest& request) {
  PlaybackState& playback = context.state;
  auto found = playback.tickets.find(ticketKey(ticket));
  std::optional<int64_t> index = text::decimalInteger(part);
  // An unknown ticket, an expired one, a ticket of another note and an unreadable index all get
  // the same 403, so the answer does not tell which it was. A ticket whose expiry equals the
  // current time is already refused, the same boundary the cleanup in playbackLinks uses.
  if (found == playback.tickets.end() || !(found->second.expires > context.now()) ||
      found->second.noteId != noteId || !index) {
    throw LocalFailure(403, kLinkExpired);
  }
  const LocalNote& stored = context.note(noteId);

  // The lookup uses the parsed number written out again, not the text from the link, because the
  // map is keyed by plain decimal indexes.
  auto extension = stored.extensions.find(std::to_string(*index));
  if (extension == stored.extensions.end()) throw LocalFailure(404, kPartNotFound);
  fs::path file = NotePaths(context.root, stored.id).part(*index, extension->second);

  struct stat facts;
  if (::stat(file.c_str(), &facts) != 0) throw os::systemError(errno, "stat " + file.string());
  // The range, the Content-Range total and the length below all derive from this one reading of
  // the size.
  const int64_t size = facts.st_size;

  std::optional<std::string> range;
  if (auto header = request.headers.find("range"); header != request.headers.end()) {
    range = header->second;
  }
  PlaybackRange bytes = playbackRange(range, size);

  LocalResponse response;
  response.status = bytes.status;
  response.contentType = std::string(media_types::mimeTypeOf(extension->second));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (bytes.status == 206) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(bytes.start) + "-" +
                                                       std::to_string(bytes.end) + "/" +
                                                       std::to_string(size));
  }
  response.file = file;
  response.fileOffset = static_cast<uint64_t>(bytes.start);
  // The end is inclusive, hence the added one: bytes 0 to 499 are 500 bytes.
  response.fileLength = bytes.end - bytes.start + 1;
  return response;
}

}  // namespace vocanta
