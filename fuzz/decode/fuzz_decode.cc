// Fuzzes Decode and ProcessConsumed. Besides the sanitizers it checks that
//  - the syntax check agrees with RapidJSON's (apart from the cases where the two differ on
//    purpose: lone surrogate escapes, numbers beyond double range, NUL bytes);
//  - a syntax error leaves the envelope empty and every decode error carries a position inside
//    the text;
//  - every decoded text is valid UTF-8;
//  - the dispatch saves exactly the first record present, or returns UnknownEventType.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"
#include "syntax_reference.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

class CountingStore final : public db::Store {
 public:
  int chunkRows = 0, fileChunkRows = 0, fileRows = 0, metaRows = 0, jobRows = 0;
  void Reset() { chunkRows = fileChunkRows = fileRows = metaRows = jobRows = 0; }
  ktserr::Err Init() override { return {}; }
  ktserr::Err ShutDown() override { return {}; }
  ktserr::Err SaveChunkEvent(std::span<const db::Value> v, db::Result*) override {
    Check(v.size() == 9, "chunk values");
    ++chunkRows;
    return {};
  }
  ktserr::Err SaveFileChunkInfoEvent(std::span<const db::Value> v, db::Result*) override {
    Check(v.size() == 3, "file chunk values");
    ++fileChunkRows;
    // Every other chunk row fails as if the connection dropped.
    return fileChunkRows % 2 == 0 ? ktserr::Retriable("connection lost") : ktserr::Err();
  }
  ktserr::Err SaveFileEvent(std::span<const db::Value> v, db::Result*) override {
    Check(v.size() == 14, "file values");
    ++fileRows;
    return {};
  }
  ktserr::Err SaveMetadataEvent(std::span<const db::Value> v, db::Result*) override {
    Check(v.size() == 5, "metadata values");
    ++metaRows;
    return {};
  }
  ktserr::Err SaveJobEvent(std::span<const db::Value> v, db::Result*) override {
    Check(v.size() == 11, "job values");
    ++jobRows;
    return {};
  }
};

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                ? 1
               : c >= 0xC2 && c < 0xE0 ? 2
               : c >= 0xE0 && c < 0xF0 ? 3
               : c >= 0xF0 && c < 0xF5 ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = r << 6 | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return false;
    i += n;
  }
  return true;
}

void CheckTexts(const kalmsg::Event& ev) {
  auto ok = [](std::initializer_list<const std::string*> texts) {
    for (const std::string* t : texts) Check(ValidUtf8(*t), "decoded text is valid UTF-8");
  };
  if (const auto& c = ev.ChunkEvent) {
    ok({&c->ChunkID, &c->ObjectID, &c->TargetName, &c->BucketName, &c->Timestamp});
  }
  if (const auto& f = ev.FileEvent) {
    ok({&f->FileID, &f->AgentName, &f->VolName, &f->TargetName, &f->BucketName, &f->JobStartTime,
        &f->JobEndTime, &f->Time});
    for (const auto& e : f->ChunkIDs) ok({&e.ChunkID});
  }
  if (const auto& m = ev.MetadataEvent) ok({&m->FileID, &m->ParentID, &m->Name});
  if (const auto& j = ev.DbRunHistory) {
    ok({&j->Status, &j->ErrorDetails, &j->TriggerSource, &j->StopSource});
  }
}

CountingStore* Store() {
  static CountingStore* store = [] {
    auto* s = new CountingStore;
    db::SetInstanceForTest(s);
    // Debug level, so the record lines are formatted too; the lines themselves are dropped.
    klog::ResetForTest(std::fopen("/dev/null", "w"));
    klog::KlogInit(klog::Logger{nullptr, "debug", ""});
    return s;
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingStore* store = Store();
  const std::string text(reinterpret_cast<const char*>(data), size);

  kalmsg::Event ev;
  ktserr::Err err = kalmsg::Decode(text, &ev);
  const bool any = ev.ChunkEvent || ev.FileEvent || ev.MetadataEvent || ev.DbRunHistory;
  bool syntax_error = false;
  if (err) {
    const auto* de = err.As<kalmsg::DecodeError>();
    Check(de != nullptr, "decode errors are DecodeError");
    Check(de->offset() <= size, "error position inside the text");
    syntax_error = de->kind() == kalmsg::DecodeError::Kind::kSyntax;
    Check(!syntax_error || !any, "a syntax error leaves the envelope empty");
  }
  const int reference = RapidJsonAccepts(text);
  if (reference >= 0)
    Check(reference == (syntax_error ? 0 : 1), "syntax verdict matches RapidJSON");
  CheckTexts(ev);

  store->Reset();
  ktserr::Err result = collector::ProcessConsumed(mq::Message{"", text, "", 0});
  const int records = store->chunkRows + store->fileRows + store->metaRows + store->jobRows;
  if (!any) {
    Check(result.Text() == "UnknownEventType" && records == 0 && store->fileChunkRows == 0,
          "no record: UnknownEventType and no save");
  } else {
    Check(records == 1, "exactly one record saved");
    Check(ev.ChunkEvent      ? store->chunkRows == 1
          : ev.FileEvent     ? store->fileRows == 1
          : ev.MetadataEvent ? store->metaRows == 1
                             : store->jobRows == 1,
          "the first record present is the one saved");
    if (ev.FileEvent && !ev.ChunkEvent) {
      Check(store->fileChunkRows == static_cast<int>(ev.FileEvent->ChunkIDs.size()),
            "one row per chunk entry");
      Check(result.Retriable() == (store->fileChunkRows >= 2),
            "a chunk row lost to the connection makes the message retriable");
    } else {
      Check(!result, "saves succeeded");
    }
  }
  return 0;
}
