/*
 * Opens the service's Kafka group client and its database store the way the service reaches them,
 * reads the kept offsets, the committed offset and the store's row into a Positions, and derives
 * and prints where consumption would start. PositionSources::Open must succeed before Read, which
 * dereferences both kafka and store. Open connects to Kafka first, then opens the store through
 * ToolParams; only the db_cred credential changes when --private supplies a key, and every other
 * parameter comes from the service's own source.
 */
#include "positions.h"

#include <chrono>
#include <cstdio>

#include "crypt/crypt.h"
#include "db/params.h"
#include "key_place.h"
#include "kzk/kzk.h"
#include "mq/mq.h"

namespace ctl {
namespace {

// The service's access parameters, except that a credential in the configuration store is
// opened with the data key unwrapped under the private key given to the tool (the service uses
// the host's key file). Without such a key, exactly the service's parameters.
class ToolParams final : public db::ParamSource {
 public:
  // Takes ownership of the data key; an empty key makes every method defer to the service's
  // source.
  explicit ToolParams(kcrypt::Secret dataKey) : dataKey_(std::move(dataKey)) {}

  ktserr::Err Creds(db::DBCreds* out) override {
    std::string uri;
    // GetConfigParam returns a truthy error on failure, so a failed dburi read, an empty dburi or
    // no data key all fall back to the service's own credentials.
    if (dataKey_.empty() || kzk::GetConfigParam("dburi", &uri) || uri.empty()) {
      return service_->Creds(out);  // the host's key, or the environment's parameters
    }
    *out = db::DBCreds();
    out->uri = uri;
    std::string stored;
    if (ktserr::Err err = kzk::GetConfigParam("dbuser", &out->user)) return err;
    if (ktserr::Err err = kzk::GetConfigParam("db_cred", &stored)) return err;
    kcrypt::Secret clear;
    // db_cred is opened with AES-GCM under the unwrapped data key, so a wrong key or altered bytes
    // fails here, and the error names db_cred.
    if (ktserr::Err err = kcrypt::DecryptGCM(stored, dataKey_.View(), &clear)) {
      return ktserr::Plain("db_cred does not open with the data key: " + err.Text());
    }
    out->password.assign(clear.View());
    return {};
  }
  ktserr::Err SecureInfo(db::DBSecureInfo* out) override { return service_->SecureInfo(out); }
  ktserr::Err ConnParam(std::string* out) override { return service_->ConnParam(out); }

 private:
  kcrypt::Secret dataKey_;
  // Built with each ToolParams and answers everything Creds does not override.
  std::unique_ptr<db::ParamSource> service_ = db::ServiceParamSource();
};

// A client of the group kGroup over the service's brokers.
ktserr::Err OpenGroupClient(std::unique_ptr<mq::GroupClient>* out) {
  mq::Settings connection;
  bool secure = true;
  if (ktserr::Err err = mq::ServiceConnection(&connection, &secure)) {
    return ktserr::Plain("Kafka settings: " + err.Text());
  }
  return mq::GroupClient::Open(connection, kGroup, std::chrono::seconds(10), out);
}

// The store with the service's parameters (db_cred opened as PositionSources::Open says).
ktserr::Err OpenStore(const Args& args, std::unique_ptr<db::Store>* out) {
  kcrypt::Secret dataKey;
  // With --private, the PEM and the wrapped data key are read and the key is unwrapped, and the
  // error names where the wrapped key was found. Otherwise the host's key setup runs, dataKey
  // stays empty and ToolParams behaves exactly as the service does.
  if (args.Has("private")) {
    kcrypt::Secret privatePEM;
    std::string wrapped;
    KeyPlace place;
    if (ktserr::Err err = ReadSecretInput(args.Value("private"), &privatePEM)) return err;
    if (ktserr::Err err = ReadServiceWrappedKey(&wrapped, &place)) return err;
    if (ktserr::Err err = UnwrapWithPrivateKey(privatePEM.View(), wrapped, &dataKey)) {
      return ktserr::Plain("the data key from the " + place.Describe() + ": " + err.Text());
    }
  } else if (ktserr::Err err = kcrypt::InitKYRKeys()) {
    return ktserr::Plain(err.Text() + " (give the private key with --private PEM)");
  }
  if (ktserr::Err err = db::OpenStore(std::make_unique<ToolParams>(std::move(dataKey)), out)) {
    return ktserr::Plain("the database: " + err.Text());
  }
  return {};
}

}  // namespace

ktserr::Err PositionSources::Open(const Args& args) {
  if (ktserr::Err err = OpenGroupClient(&kafka)) return err;
  return OpenStore(args, &store);
}

ktserr::Err PositionSources::Read(Positions* p) {
  // The first failure returns at once and leaves the later fields of *p as they were.
  if (ktserr::Err err = kafka->Watermarks(kTopic, kPartition, &p->oldest, &p->newest)) return err;
  if (ktserr::Err err = kafka->Committed(kTopic, kPartition, &p->committed, &p->metadata)) {
    return err;
  }
  if (ktserr::Err err =
          store->ReadPosition(kGroup, kTopic, kPartition, &p->stored, &p->storedFound)) {
    return ktserr::Plain("reading consumerOffsetTable: " + err.Text());
  }
  return {};
}

int64_t StartOffset(const Positions& p) {
  // PreferredNext chooses between the committed offset and the stored one (the stored one only if
  // its row exists), then ClampStart bounds the result to oldest..newest.
  return mq::ClampStart(mq::PreferredNext(p.committed, p.storedFound, p.stored), p.oldest,
                        p.newest);
}

void PrintPositions(const Positions& p) {
  std::printf("Group %s, topic %s, partition %d: ", kGroup, kTopic, kPartition);
  // newest is the offset the next record gets, so the kept range ends at newest-1. For example,
  // oldest 5 and newest 8 print "offsets 5 to 7 kept, next new 8", and equal values mean nothing
  // is kept.
  if (p.newest > p.oldest) {
    std::printf("offsets %lld to %lld kept, next new %lld\n", static_cast<long long>(p.oldest),
                static_cast<long long>(p.newest - 1), static_cast<long long>(p.newest));
  } else {
    std::printf("no records kept, next new %lld\n", static_cast<long long>(p.newest));
  }
  // -1 is the marker for a group with no committed offset.
  if (p.committed >= 0) {
    std::printf("  Kafka committed offset: %lld (metadata \"%s\")\n",
                static_cast<long long>(p.committed), p.metadata.c_str());
  } else {
    std::printf("  Kafka committed offset: none\n");
  }
  if (p.storedFound) {
    std::printf("  Store position:         %lld (consumerOffsetTable nextoffset)\n",
                static_cast<long long>(p.stored));
  } else {
    std::printf("  Store position:         none (no consumerOffsetTable row)\n");
  }
}

}  // namespace ctl
