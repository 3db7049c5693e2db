// Library endpoint timings on a library of 10,000 entries with 200 live notes: the full
// sync snapshot, the unchanged sync answer and one PATCH commit (two durable writes).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "library/library_route.h"
#include "platform/json/json_fields.h"
#include "testing/benchmark_main.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

using nlohmann::json;

std::string noteID(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

Transcript transcript(int cues) {
  Transcript t;
  t.transcript_version_id = "11111111-2222-3333-4444-555555555555";
  t.duration_ms = cues * 3000;
  t.source_language = "zh";
  t.model = "openai_whisper-large-v3-v20240930_turbo_632MB";
  for (int i = 0; i < cues; ++i) {
    t.cues.push_back(
        {i + 1, i * 3000, i * 3000 + 2500, "这是一段用于测试的逐字稿文本，长度适中。", {}});
  }
  return t;
}

LocalNote note(const std::string& id, bool withTranscript) {
  LocalNote n;
  n.id = id;
  n.title = "会议记录 " + id.substr(28);
  n.language = "auto";
  n.created_at = 1700000000.0;
  n.status = withTranscript ? NoteStatus::succeeded : NoteStatus::draft;
  n.progress = withTranscript ? 1 : 0;
  n.extensions = {{"0", "m4a"}};
  if (withTranscript) n.transcript = transcript(40);
  return n;
}

struct Fixture {
  vocanta::testing::TempDir root;
  LibraryStore store = LibraryStore::load(root.path());
  std::map<std::string, LocalNote> notes;
  LiveNotesMap<std::map<std::string, LocalNote>> live{notes};

  Fixture() {
    NoteLibrary library = store.library();
    for (int i = 0; i < 10'000; ++i) {
      LibraryEntry entry;
      entry.id = noteID(i);
      entry.summary = LibrarySummary{entry.id, "旧笔记", 1600000000.0, "succeeded", 60000.0, false};
      entry.favorite = i % 7 == 0;
      if (i % 10 == 0) entry.document = note(entry.id, true);  // one in ten carries a transcript
      library.entries[entry.id] = entry;
    }
    store.commit(std::move(library));
    for (int i = 0; i < 200; ++i) notes[noteID(20'000 + i)] = note(noteID(20'000 + i), true);
  }

  std::string call(std::string_view method, std::string_view path, const std::string& body) {
    LibraryContext context{store, live, "SESSION", 7};
    return libraryRoute(context, LibraryRequest{method, path, body});
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_SyncFullSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // The answer is encoded too: that is what the connection writes.
    std::string body = f.call("POST", "/v1/library/sync", "{}");
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SyncUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  std::string version = json::parse(f.call("POST", "/v1/library/sync", "{}"))["version"];
  std::string request = json{{"version", version}}.dump();
  for (auto _ : state) {
    std::string body = f.call("POST", "/v1/library/sync", request);
    benchmark::DoNotOptimize(body);
  }
}

void BM_PatchCommit(benchmark::State& state) {
  Fixture& f = fixture();
  std::string path = "/v1/library/notes/" + noteID(5);
  bool favorite = false;
  for (auto _ : state) {
    favorite = !favorite;
    std::string answer = f.call("PATCH", path, json{{"favorite", favorite}}.dump());
    benchmark::DoNotOptimize(answer);
  }
}

// Where the time goes: copying the library value, building the JSON tree, writing the text.
void BM_CopyLibrary(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    NoteLibrary copy = f.store.library();
    benchmark::DoNotOptimize(copy);
  }
}

void BM_LibraryJsonTree(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    json tree = toJson(f.store.library());
    benchmark::DoNotOptimize(tree);
  }
}

void BM_EncodeLibrary(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string text = encodeLibrary(f.store.library());
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_CopyLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryJsonTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncFullSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatchCommit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vocanta

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: library_bench [--benchmark_filter=REGEX] [other Google Benchmark flags]\n"
      "\n"
      "Times the library endpoints on a library of 10,000 entries with 200 live notes, kept in a\n"
      "temporary data folder under TMPDIR: the full sync snapshot, the unchanged sync answer,\n"
      "one PATCH commit (two durable writes), and where the snapshot's time goes (copying the\n"
      "library, building the JSON tree, writing the text).\n";
  return vocanta::testing::benchmarkMain(argc, argv, kUsage);
}
