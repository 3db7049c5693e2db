/*
 * Turns one library request into its JSON answer. The route match picks the handler, ids from the
 * path go through checkedID first, and the handlers that need a body read it as a JSON object.
 * Handlers that change something copy the whole library, edit the copy and hand it to the store in
 * one commit, so a check that throws before the commit leaves the library as it was. Notes are
 * read as a merge of the stored entry and the live note, while changes start from the stored entry
 * alone.
 */
#include "library/library_route.h"

#include <vector>

#include "base/local_failure.h"
#include "base/text.h"
#include "http/routes.h"
#include "library/library_archive.h"
#include "library/library_validation.h"
#include "platform/crypto/random.h"
#include "platform/json/json_fields.h"
#include "transcription/characters.h"
#include "transcription/transcript_edit.h"

namespace vocanta {

using nlohmann::json;

namespace {

constexpr const char* kUnknownEndpoint = "Unknown local library endpoint";
constexpr const char* kInvalidJSON = "Invalid JSON";
constexpr const char* kBadFolderImport = "旧笔记目录格式无效。";
constexpr const char* kBadNoteImport = "旧笔记格式无效。";
constexpr const char* kMismatchedID = "笔记编号不一致。";
constexpr const char* kNoteDeleted = "这份笔记已删除。";
constexpr const char* kNoteNotFound = "找不到这份笔记。";
constexpr const char* kUnsupportedChange = "不支持此笔记操作。";
constexpr const char* kBadTitle = "笔记名称无效。";
constexpr const char* kBadMark = "笔记标记无效。";
constexpr const char* kFolderNotFound = "找不到这个文件夹。";
constexpr const char* kNotEditable = "转录完成后可编辑。";
constexpr const char* kBadThumbnail = "封面无效。";
constexpr const char* kBadMediaDuration = "媒体时长无效。";
constexpr const char* kBadFolderName = "请输入不超过 80 字的文件夹名称。";
constexpr const char* kDuplicateFolder = "已存在同名文件夹。";

// Limits the list in one request, not the folders the library may hold: 5000 pass, 5001 are
// refused.
constexpr size_t kMaxImportedFolders = 5000;
constexpr size_t kMaxFolderNameCharacters = 80;

// The request body as a JSON object: text that does not parse throws DecodeError, JSON that
// is not an object LocalFailure(400, "Invalid JSON").
json bodyObject(const LibraryRequest& request) {
  // Reads the body at most once per request, because a value parsed ahead is moved out of the
  // request here.
  json value;
  if (request.parsed) {
    // The parse failure surfaces here, so a route that ignores its body, such as a delete, still
    // succeeds when the body is broken.
    if (request.parsed->failure) std::rethrow_exception(request.parsed->failure);
    value = std::move(*request.parsed->value);
  } else {
    value = json_fields::parse(request.body);
  }
  if (!value.is_object()) throw LocalFailure(400, kInvalidJSON);
  return value;
}

std::string imported() { return json{{"imported", true}}.dump(); }

// Looks at stored entries alone; a live note without an entry is not a tombstone.
bool isStoredTombstone(const NoteLibrary& library, const std::string& id) {
  auto it = library.entries.find(id);
  return it != library.entries.end() && it->second.isTombstone();
}

// Lower case is the form checkedID gives back, so a new folder id equals the id later requests
// look up.
std::string newLowerCaseUUID() { return lowerCased(crypto::randomUUID()); }

class Router {
 public:
  Router(LibraryContext& context, const LibraryRequest& request)
      : context_(context), request_(request) {}

  // Endpoints with one fixed action are dispatched in the switch. The note endpoints share the id
  // and tombstone checks below it, and whatever is left ends in the 404.
  std::string route() {
    using http::Endpoint;
    const http::RouteMatch match =
        request_.match ? *request_.match : http::matchRoute(request_.method, request_.path);
    const std::vector<std::string>& parameters = match.parameters;
    switch (match.route->endpoint) {
      case Endpoint::librarySync:
        return sync();
      case Endpoint::libraryImportFolders:
        return importFolders();
      case Endpoint::libraryImportNote:
        return importNote(checkedID(parameters[0]));
      case Endpoint::libraryCreateFolder:
        return saveFolder(std::nullopt);
      case Endpoint::libraryRenameFolder:
        return saveFolder(checkedID(parameters[0]));
      case Endpoint::libraryDeleteFolder:
        return deleteFolder(checkedID(parameters[0]));
      default:
        break;
    }
    // libraryNoteUnknown has no handler but takes the same checks: a malformed id gets the
    // identifier error, a deleted note "deleted", and any other note falls through to the unknown
    // endpoint answer.
    if (match.route->endpoint == Endpoint::libraryReadNote ||
        match.route->endpoint == Endpoint::libraryChangeNote ||
        match.route->endpoint == Endpoint::libraryDeleteNote ||
        match.route->endpoint == Endpoint::libraryNoteUnknown) {
      std::string id = checkedID(parameters[0]);
      // Delete is exempt, so deleting a note twice succeeds and gives the same tombstone again.
      if (match.route->endpoint != Endpoint::libraryDeleteNote &&
          isStoredTombstone(library(), id)) {
        throw LocalFailure(404, kNoteDeleted);
      }
      if (match.route->endpoint == Endpoint::libraryReadNote) return readNote(id);
      if (match.route->endpoint == Endpoint::libraryChangeNote) return changeNote(id);
      if (match.route->endpoint == Endpoint::libraryDeleteNote) return deleteNote(id);
    }
    throw LocalFailure(404, kUnknownEndpoint);
  }

 private:
  const NoteLibrary& library() const { return context_.store.library(); }

  // Joins the stored entry with the live note of the same id; empty means the note is unknown,
  // which callers must test for.
  std::optional<LibraryEntry> merged(const std::string& id) const {
    return libraryEntry(library(), context_.notes.find(id), id);
  }

  std::string sync() {
    json body = bodyObject(request_);
    // The version joins session, library revision and jobs revision, for example "SESSION-1:2:0".
    // A commit, a note save or a restart therefore makes the version a client holds stale.
    std::string version =
        libraryVersion(context_.session, library().revision, context_.jobsRevision);
    return librarySnapshot(library(), context_.notes, version,
                           json_fields::optionalValue(body, "version"));
  }

  // Checks run from shape to decoding to content, and all of them come before the archive is
  // written, so a folder list they refuse leaves no archive behind.
  std::string importFolders() {
    json body = bodyObject(request_);
    auto client = body.find("client_id");
    auto list = body.find("folders");
    if (client == body.end() || !client->is_string() || list == body.end() || !list->is_array() ||
        list->size() > kMaxImportedFolders) {
      throw LocalFailure(400, kBadFolderImport);
    }
    // The whole list is checked before any item is decoded, so one non-object gives the 400 even
    // when an earlier object would fail to decode.
    for (const json& item : *list) {
      if (!item.is_object()) throw LocalFailure(400, kBadFolderImport);
    }
    std::vector<LibraryFolder> folders;
    folders.reserve(list->size());
    for (const json& item : *list) folders.push_back(libraryFolderFromJson(item));

    NoteLibrary next = library();
    for (const LibraryFolder& folder : folders) {
      // checkedID throws its own error for text that is not an id; the comparison also refuses an
      // id it would rewrite, such as an upper-case one. The name is measured and stored untrimmed.
      if (checkedID(folder.id) != folder.id || isBlank(folder.name) ||
          exceedsCharacters(folder.name, kMaxFolderNameCharacters)) {
        throw LocalFailure(400, kBadFolderImport);
      }
      next.folders.emplace(folder.id, folder);  // the first folder with an id wins
    }
    // Keeps the raw request text rather than the decoded folders. A client_id that is not an
    // identifier is refused in this call, which must stay ahead of the commit so that nothing is
    // stored then.
    archiveLibraryImport(context_.store.root(), client->get_ref<const std::string&>(), "folders",
                         request_.body);
    // Commits even when every id was known already, so the revision still moves.
    context_.store.commit(std::move(next));
    return imported();
  }

  // Stores the entry only when the id has none yet. The answer is the same either way, so a client
  // can repeat an import.
  std::string importNote(const std::string& id) {
    json body = bodyObject(request_);
    auto client = body.find("client_id");
    auto entryValue = body.find("entry");
    if (client == body.end() || !client->is_string() || entryValue == body.end() ||
        !entryValue->is_object()) {
      throw LocalFailure(400, kBadNoteImport);
    }
    LibraryEntry entry = libraryEntryFromJson(*entryValue);
    if (entry.id != id) throw LocalFailure(400, kMismatchedID);
    // Must precede the archive call, so that a refused entry is not archived.
    validateEntry(entry);
    archiveLibraryImport(context_.store.root(), client->get_ref<const std::string&>(), id,
                         request_.body);
    // A tombstone counts as an existing entry, so an import cannot bring a deleted note back.
    if (library().entries.count(id) == 0) {
      // An unknown folder is dropped rather than refused, which keeps the note and leaves no entry
      // pointing at a missing folder.
      if (entry.folder_id && library().folders.count(*entry.folder_id) == 0) {
        entry.folder_id.reset();
      }
      NoteLibrary next = library();
      next.entries.emplace(id, std::move(entry));
      context_.store.commit(std::move(next));
    }
    return imported();
  }

  std::string readNote(const std::string& id) {
    std::optional<LibraryEntry> entry = merged(id);
    if (!entry) throw LocalFailure(404, kNoteNotFound);
    return encodeEntry(*entry);
  }

  // Applies the keys to a local entry and commits once at the end, so a bad value in a later key
  // discards the earlier ones too.
  std::string changeNote(const std::string& id) {
    static const char* const kAllowed[] = {
        "title", "favorite", "pinned",    "folder_id",     "cue_id",
        "text",  "edits",    "thumbnail", "mediaDuration", "transcript_version_id"};
    json body = bodyObject(request_);
    if (body.empty()) throw LocalFailure(400, kUnsupportedChange);
    // One unknown key refuses the whole request before any value is looked at.
    for (const auto& item : body.items()) {
      bool allowed = false;
      for (const char* key : kAllowed) allowed = allowed || item.key() == key;
      if (!allowed) throw LocalFailure(400, kUnsupportedChange);
    }
    // Without a stored entry or live note, only a thumbnail or media duration may create an entry;
    // one other key beside them is enough for the 404.
    std::optional<LibraryEntry> view = merged(id);
    if (!view) {
      for (const auto& item : body.items()) {
        if (item.key() != "thumbnail" && item.key() != "mediaDuration") {
          throw LocalFailure(404, kNoteNotFound);
        }
      }
    }

    // Starts from the stored entry and not from view, otherwise fields merged in from the live
    // note would be saved with it.
    LibraryEntry entry;
    auto stored = library().entries.find(id);
    if (stored != library().entries.end()) {
      entry = stored->second;
    } else {
      entry.id = id;
    }
    if (auto title = body.find("title"); title != body.end()) {
      if (!title->is_string() || text::hasControlCharacters(title->get_ref<const std::string&>())) {
        throw LocalFailure(400, kBadTitle);
      }
      entry.title = trimmedText(title->get_ref<const std::string&>());
    }
    // Only JSON true and false count; 1 and null are refused.
    for (const char* key : {"favorite", "pinned"}) {
      auto mark = body.find(key);
      if (mark == body.end()) continue;
      if (!mark->is_boolean()) throw LocalFailure(400, kBadMark);
      (std::string_view(key) == "favorite" ? entry.favorite : entry.pinned) = mark->get<bool>();
    }
    // Null takes the note out of its folder. A value of the wrong type gets the same 404 as an
    // unknown folder.
    if (auto folder = body.find("folder_id"); folder != body.end()) {
      if (folder->is_null()) {
        entry.folder_id.reset();
      } else if (folder->is_string() &&
                 library().folders.count(folder->get_ref<const std::string&>()) != 0) {
        entry.folder_id = folder->get<std::string>();
      } else {
        throw LocalFailure(404, kFolderNotFound);
      }
    }
    // The edit applies to the merged transcript, which carries earlier edits, so edits add up. The
    // result goes into the entry, and the live note keeps its own text.
    if (isTranscriptEditRequest(body)) {
      if (!view || !view->document || view->document->status != NoteStatus::succeeded ||
          !view->document->transcript) {
        throw LocalFailure(409, kNotEditable);
      }
      entry.edited = TranscriptEdit::apply(body, *view->document->transcript);
    }
    if (auto thumbnail = body.find("thumbnail"); thumbnail != body.end()) {
      if (!thumbnail->is_string()) throw LocalFailure(400, kBadThumbnail);
      entry.thumbnail = thumbnail->get<std::string>();
    }
    // Tests the type alone; -1 passes here and is refused by validateEntry below.
    if (auto duration = body.find("mediaDuration"); duration != body.end()) {
      if (!duration->is_number()) throw LocalFailure(400, kBadMediaDuration);
      entry.mediaDuration = duration->get<double>();
    }
    // Runs on the finished entry, so stored and changed fields are checked together.
    validateEntry(entry);

    NoteLibrary next = library();
    next.entries[id] = std::move(entry);
    context_.store.commit(std::move(next));
    // Reads again after the commit, because entry was moved away and lacks the live note's fields.
    return readNote(id);
  }

  // Replaces the entry with a bare one, dropping stored fields such as title and edits. The id
  // need not exist beforehand.
  std::string deleteNote(const std::string& id) {
    LibraryEntry tombstone;
    tombstone.id = id;
    tombstone.deleted = true;
    NoteLibrary next = library();
    next.entries[id] = tombstone;
    context_.store.commit(std::move(next));
    return encodeEntry(tombstone);
  }

  // Create (no id) or rename.
  std::string saveFolder(std::optional<std::string> id) {
    // Comes before the body is read, so renaming an unknown folder is a 404 even with a bad name.
    if (id && library().folders.count(*id) == 0) throw LocalFailure(404, kFolderNotFound);
    json body = bodyObject(request_);
    auto name = body.find("name");
    // Length is measured before trimming: 79 letters with a space on both sides count as 81 and
    // are refused.
    if (name == body.end() || !name->is_string() || isBlank(name->get_ref<const std::string&>()) ||
        exceedsCharacters(name->get_ref<const std::string&>(), kMaxFolderNameCharacters)) {
      throw LocalFailure(400, kBadFolderName);
    }
    std::string trimmed = trimmedText(name->get_ref<const std::string&>());
    std::string folded = lowerCased(trimmed);
    std::string folderID = id ? *id : newLowerCaseUUID();
    for (const auto& [otherID, other] : library().folders) {
      // Skipping the folder's own id lets "Work" be renamed to "WORK", while another folder called
      // "work" still conflicts.
      if (otherID != folderID && lowerCased(other.name) == folded) {
        throw LocalFailure(409, kDuplicateFolder);
      }
    }
    LibraryFolder folder{folderID, trimmed};
    NoteLibrary next = library();
    next.folders[folderID] = folder;
    context_.store.commit(std::move(next));
    JsonText out;
    writeJson(out, folder);
    return out.take();
  }

  // Removes the folder and clears it from its notes in one commit, so no entry is left pointing at
  // it. The notes stay, and an unknown id also answers deleted.
  std::string deleteFolder(const std::string& id) {
    NoteLibrary next = library();
    next.folders.erase(id);
    for (auto& [noteID, entry] : next.entries) {
      if (entry.folder_id == id) entry.folder_id.reset();
    }
    context_.store.commit(std::move(next));
    return json{{"deleted", true}}.dump();
  }

  LibraryContext& context_;
  const LibraryRequest& request_;
};

}  // namespace

// Exactly one of value and failure is set on return; bodyObject relies on this when it reads value
// after finding no failure.
ParsedLibraryBody parseLibraryBody(std::string_view body) {
  ParsedLibraryBody parsed;
  try {
    parsed.value = json_fields::parse(body);
  } catch (...) {
    parsed.failure = std::current_exception();
  }
  return parsed;
}

std::string libraryRoute(LibraryContext& context, const LibraryRequest& request) {
  return Router(context, request).route();
}

}  // namespace vocanta
