#include "client/commands.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "client/terminal_text.h"
#include "client/transcribe.h"
#include "client/user_language.h"

namespace vocanta::client {
using nlohmann::json;
namespace {

// Every text for standard output, made printable line by line.
void print(const std::string& raw) {
  const std::string text = printableLines(raw);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string yesNo(bool value) { return value ? "yes" : "no"; }

std::string localTime(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &parts);
  return buffer;
}

bool isHexOrDash(const std::string& text) {
  return text.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

}  // namespace

int showStatus(Session& session, bool asJson) {
  json status = session.status();
  if (asJson) {
    print(terminalJson(status, 2) + "\n");
    return kExitDone;
  }
  std::string out;
  out += "service:    " + status.value("service", "") + " " +
         status.value("component_version", "") +
         " on 127.0.0.1:" + std::to_string(session.http().port()) + "\n";
  out += "model:      " +
         (status.value("model_selection_required", false) ? std::string("none chosen yet")
                                                          : status.value("model_id", "")) +
         "\n";
  std::string phase = status.value("phase", "");
  if (phase == "downloading") {
    phase += " " + std::to_string(static_cast<int>(status.value("progress", 0.0) * 100)) + "%";
  }
  if (!status.value("message", "").empty()) {
    phase += " (" + forUser(status.value("message", "")) + ")";
  }
  out += "phase:      " + phase + "\n";
  out += "resident:   " + yesNo(status.value("model_resident", false)) + "\n";
  out += "busy:       " + yesNo(status.value("busy", false)) + "\n";
  out += "supported:  " + yesNo(status.value("supported", false)) + "\n";
  std::string sources;
  for (const auto& source : status.value("media_sources", json::array())) {
    sources += (sources.empty() ? "" : ", ") + source.get<std::string>();
  }
  out += "links:      " + sources + "\n";
  print(out);
  return kExitDone;
}

int showModels(Session& session, bool asJson) {
  json status = session.status();
  const bool chosen = !status.value("model_selection_required", false);
  const std::string selected = chosen ? status.value("model_id", "") : "";
  const bool resident = status.value("model_resident", false);
  json models = json::array();
  for (const auto& option : status.value("model_options", json::array())) {
    const std::string id = option.value("id", "");
    models.push_back({{"id", id},
                      {"cached", option.value("cached", false)},
                      {"selected", id == selected},
                      {"resident", resident && id == status.value("model_id", "")}});
  }
  if (asJson) {
    print(terminalJson(models, 2) + "\n");
    return kExitDone;
  }
  std::string out = "MODEL      CACHED  SELECTED  RESIDENT\n";
  for (const auto& model : models) {
    char line[128];
    std::snprintf(line, sizeof line, "%-10s %-7s %-9s %s\n", model["id"].get<std::string>().c_str(),
                  yesNo(model["cached"]).c_str(), yesNo(model["selected"]).c_str(),
                  yesNo(model["resident"]).c_str());
    out += line;
  }
  print(out);
  return kExitDone;
}

int listNotes(Session& session, bool asJson) {
  json items = session.callJson("GET", "/v1/notes").value("items", json::array());
  if (asJson) {
    print(terminalJson(items, 2) + "\n");
    return kExitDone;
  }
  if (items.empty()) {
    print("No notes yet; `vocanta transcribe FILE` makes one.\n");
    return kExitDone;
  }
  char header[256];
  std::snprintf(header, sizeof header, "%-36s  %-9s  %-16s  %8s  %s\n", "NOTE", "STATUS", "CREATED",
                "LENGTH", "TITLE");
  std::string out = header;
  for (const auto& item : items) {
    char line[256];
    std::snprintf(line, sizeof line, "%s  %-9s  %s  %8s  ", item.value("id", "").c_str(),
                  item.value("status", "").c_str(),
                  localTime(item.value("created_at", 0.0)).c_str(),
                  formatDuration(item.value("duration_ms", int64_t{0}) / 1000.0).c_str());
    out += line + item.value("title", "") + "\n";
  }
  print(out);
  return kExitDone;
}

std::string resolveNote(Session& session, const std::string& selector) {
  const bool fullId = selector.size() == 36 && isHexOrDash(selector);
  if (fullId) return text::asciiLower(selector);
  if (selector != "latest" && (selector.empty() || !isHexOrDash(selector))) {
    throw ClientFailure("\"" + selector +
                        "\" names no note: give a note's id, the start of one, or latest (see "
                        "vocanta notes).");
  }
  const json items = session.callJson("GET", "/v1/notes").value("items", json::array());
  if (selector == "latest") {
    const json* newest = nullptr;
    for (const auto& item : items) {
      if (!newest || item.value("created_at", 0.0) > newest->value("created_at", 0.0)) {
        newest = &item;
      }
    }
    if (!newest) throw ClientFailure("There are no notes.");
    return newest->value("id", "");
  }
  const std::string prefix = text::asciiLower(selector);
  std::vector<std::string> matches;
  for (const auto& item : items) {
    const std::string id = item.value("id", "");
    if (id.rfind(prefix, 0) == 0) matches.push_back(id);
  }
  if (matches.empty()) throw ClientFailure("No note's id begins with " + selector + ".");
  if (matches.size() > 1) {
    std::string list;
    for (const auto& id : matches) list += "\n  " + id;
    throw ClientFailure(selector + " begins the ids of " + std::to_string(matches.size()) +
                        " notes; give more of it:" + list);
  }
  return matches.front();
}

int exportNote(Session& session, ProgressLine& progress, const std::string& selector,
               const std::vector<Format>& formats, const std::optional<std::filesystem::path>& file,
               const std::optional<std::filesystem::path>& folder, bool overwrite) {
  const std::string id = resolveNote(session, selector);
  json note = session.callJson("GET", "/v1/notes/" + id);
  if (!note.contains("transcript")) {
    throw ClientFailure("Note " + id + " has no transcript yet (status " +
                        note.value("status", "") + ").");
  }
  OutputFiles outputs(overwrite);
  std::vector<std::filesystem::path> targets;
  if (file) {
    targets = outputs.planFile(*file);
  } else if (folder) {
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) throw ClientFailure(folder->string() + ": " + error.message());
    // Named after the note, as a transcription names its files.
    targets = outputs.plan(*folder, fileBase(note.value("title", ""), id), formats);
  }
  std::vector<std::string> written = writeTranscript(note["transcript"], formats, targets, outputs);
  for (const auto& name : written) progress.message("Wrote " + name + ".");
  return kExitDone;
}

int deleteNote(Session& session, ProgressLine& progress, const std::string& selector) {
  const std::string id = resolveNote(session, selector);
  session.callJson("DELETE", "/v1/notes/" + id);
  progress.message("Deleted note " + id + ".");
  return kExitDone;
}

int deleteFailedNotes(Session& session, ProgressLine& progress) {
  const json items = session.callJson("GET", "/v1/notes").value("items", json::array());
  std::vector<json> failed;
  for (const auto& item : items) {
    if (item.value("status", "") == "failed") failed.push_back(item);
  }
  if (failed.empty()) {
    progress.message("No note has failed; nothing was deleted.");
    return kExitDone;
  }
  std::string list = "Deleting " + std::to_string(failed.size()) + " failed note" +
                     (failed.size() == 1 ? "" : "s") + ":";
  for (const auto& item : failed) {
    list += "\n  " + item.value("id", "") + "  " + item.value("title", "");
    if (!item.value("error", "").empty()) list += " (" + forUser(item.value("error", "")) + ")";
  }
  progress.message(list);
  int status = kExitDone;
  for (const auto& item : failed) {
    const std::string id = item.value("id", "");
    try {
      session.callJson("DELETE", "/v1/notes/" + id);
    } catch (const Refusal& refusal) {
      progress.message("vocanta: note " + id + ": " + forUser(refusal.what()));
      status = kExitFailed;
    }
  }
  if (status == kExitDone) progress.message("Deleted them.");
  return status;
}

}  // namespace vocanta::client
