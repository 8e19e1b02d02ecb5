// The ZooKeeper client against a real server's plain port.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fixture_env.h"
#include "tcp_proxy.h"
#include "zk/zk.h"

namespace {

using std::chrono::milliseconds;

// Reads the running fixture's variables on each call and points at its plain port on IPv4
// loopback.
std::string PlainAddress() {
  auto env = testsupport::ReadFixtureEnv("zookeeper");
  return "127.0.0.1:" + env["ZK_PLAIN_PORT"];
}

// A failed open is recorded with EXPECT and yields null, so each caller checks the result with
// ASSERT_TRUE before using it.
std::unique_ptr<zk::Session> Open(std::vector<std::string> servers = {PlainAddress()}) {
  std::unique_ptr<zk::Session> s;
  zk::Options o;
  o.sessionTimeout = milliseconds(4000);
  o.connectTimeout = milliseconds(3000);
  ktserr::Err err = zk::Session::Open(std::move(servers), o, zk::PlainDialer(), &s);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// Grants every permission to everyone, so any session can read and change the test's nodes.
const std::vector<zk::ACL> kOpen = {zk::WorldACL(zk::kPermAll)};

// A fresh node path per test.
std::string Scratch(const std::string& name) {
  // The pid keeps runs sharing one server apart and the counter keeps calls apart: the third call
  // in pid 4242 with "life" gives "/zkclient-4242-2-life".
  static std::atomic<int> n{0};
  return "/zkclient-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + name;
}

TEST(ZkClient, NodeLifecycleAndErrors) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_GT(s->SessionId(), 0);
  EXPECT_GT(s->NegotiatedTimeout().count(), 0);
  std::string path = Scratch("life");
  bool exists = true;
  ASSERT_FALSE(s->Exists(path, &exists, nullptr));
  EXPECT_FALSE(exists);

  // The embedded NUL and high bytes check that data is kept whole: all 5 bytes must come back, as
  // dataLength confirms.
  const std::string binary("a\0b\xff\xfe", 5);
  std::string created;
  ASSERT_FALSE(s->Create(path, binary, kOpen, zk::kPersistent, &created));
  EXPECT_EQ(created, path);
  EXPECT_EQ(zk::CodeOf(s->Create(path, "", kOpen, zk::kPersistent, nullptr)),
            zk::Code::kNodeExists);

  std::string data;
  zk::Stat st;
  ASSERT_FALSE(s->Get(path, &data, &st));
  EXPECT_EQ(data, binary);
  EXPECT_EQ(st.version, 0);
  EXPECT_EQ(st.dataLength, 5);

  // Setting with expected version 0 succeeds and moves the node to version 1, so the same call
  // repeated must fail with a version conflict.
  ASSERT_FALSE(s->Set(path, "v1", 0, &st));
  EXPECT_EQ(st.version, 1);
  ktserr::Err err = s->Set(path, "v2", 0, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kBadVersion);
  EXPECT_EQ(err.Text(), "zk: version conflict");

  std::vector<zk::ACL> acl;
  ASSERT_FALSE(s->GetACL(path, &acl, nullptr));
  EXPECT_EQ(acl, kOpen);

  ASSERT_FALSE(s->Create(path + "/child", "", kOpen, zk::kPersistent, nullptr));
  std::vector<std::string> children;
  ASSERT_FALSE(s->Children(path, &children));
  EXPECT_EQ(children, std::vector<std::string>{"child"});
  // Version -1 skips the version check; the parent still has a child, so it fails with kNotEmpty
  // until the child is deleted.
  EXPECT_EQ(zk::CodeOf(s->Delete(path, -1)), zk::Code::kNotEmpty);
  ASSERT_FALSE(s->Delete(path + "/child", -1));
  ASSERT_FALSE(s->Delete(path, -1));
  err = s->Get(path, &data, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kNoNode);
  EXPECT_FALSE(err.Retriable());
}

TEST(ZkClient, ConcurrentRequestsShareTheSession) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string path = Scratch("conc");
  ASSERT_FALSE(s->Create(path, "x", kOpen, zk::kPersistent, nullptr));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads run 200 Get/Exists rounds each on one session; a reply matched to the wrong
  // request would show up as a wrong value or error in failures.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string d;
        bool e = false;
        if (s->Get(path, &d, nullptr) || d != "x" || s->Exists(path, &e, nullptr) || !e) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ZkClient, WatchesFireOnceForChangesFromAnotherSession) {
  auto s = Open();
  auto other = Open();
  ASSERT_TRUE(s && other);
  std::string path = Scratch("watch");

  // A creation watch on a missing node.
  bool exists = true;
  std::shared_ptr<zk::Watch> w;
  // Even for a missing node the call returns a watch, which fires when the node is created.
  ASSERT_FALSE(s->ExistsW(path, &exists, nullptr, &w));
  ASSERT_FALSE(exists);
  ASSERT_TRUE(w);
  ASSERT_FALSE(other->Create(path, "a", kOpen, zk::kPersistent, nullptr));
  zk::Event ev;
  ASSERT_TRUE(w->WaitFor(milliseconds(5000), &ev));
  EXPECT_EQ(ev.type, zk::EventType::kNodeCreated);
  EXPECT_EQ(ev.path, path);
  EXPECT_FALSE(ev.err);

  // A data watch, then two changes: one event only.
  std::string data;
  ASSERT_FALSE(s->GetW(path, &data, nullptr, &w));
  ASSERT_FALSE(other->Set(path, "b", -1, nullptr));
  ASSERT_FALSE(other->Set(path, "c", -1, nullptr));
  ASSERT_TRUE(w->WaitFor(milliseconds(5000), &ev));
  EXPECT_EQ(ev.type, zk::EventType::kNodeDataChanged);

  // The event comes before the reply that shows the change.
  ASSERT_FALSE(s->GetW(path, &data, nullptr, &w));
  EXPECT_EQ(data, "c");
  ASSERT_FALSE(other->Delete(path, -1));
  // By the time this reply arrives the deletion event has been delivered, so a zero-length wait
  // must find it.
  ASSERT_TRUE(s->Exists(path, &exists, nullptr).Ok());
  ASSERT_TRUE(w->WaitFor(milliseconds(0), &ev));
  EXPECT_EQ(ev.type, zk::EventType::kNodeDeleted);

  // A missing node sets no data watch.
  EXPECT_EQ(zk::CodeOf(s->GetW(path, &data, nullptr, &w)), zk::Code::kNoNode);
}

TEST(ZkClient, CloseEndsRequestsAndWatches) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string path = Scratch("close");
  // The ephemeral node shows below whether closing ended the session on the server; the persistent
  // "-kept" node carries the watch that Close must end.
  ASSERT_FALSE(s->Create(path, "", kOpen, zk::kEphemeral, nullptr));
  ASSERT_FALSE(s->Create(path + "-kept", "", kOpen, zk::kPersistent, nullptr));
  std::shared_ptr<zk::Watch> w;
  std::string data;
  ASSERT_FALSE(s->GetW(path + "-kept", &data, nullptr, &w));
  s->Close();
  zk::Event ev;
  ASSERT_TRUE(w->WaitFor(milliseconds(0), &ev));
  EXPECT_EQ(zk::CodeOf(ev.err), zk::Code::kClosed);
  // After Close a request fails with kClosed rather than trying to reconnect.
  EXPECT_EQ(zk::CodeOf(s->Get(path, &data, nullptr)), zk::Code::kClosed);
  s->Close();  // idempotent
  // closeSession removed the ephemeral node at once.
  auto other = Open();
  bool exists = true;
  ASSERT_FALSE(other->Exists(path, &exists, nullptr));
  EXPECT_FALSE(exists);
}

TEST(ZkClient, ReconnectKeepsSessionAuthAndWatches) {
  auto env = testsupport::ReadFixtureEnv("zookeeper");
  // Only s goes through the proxy, so only s loses its connection; other keeps working throughout.
  zktest::TcpProxy proxy(std::stoi(env["ZK_PLAIN_PORT"]));
  auto s = Open({"127.0.0.1:" + std::to_string(proxy.Port())});
  auto other = Open();
  ASSERT_TRUE(s && other);
  ASSERT_FALSE(s->AddAuth("digest", "reconnect:secret"));
  ASSERT_FALSE(other->AddAuth("digest", "reconnect:secret"));
  // Readable only by that identity (the id is the digest of "reconnect:secret").
  const std::vector<zk::ACL> mine = {{zk::kPermAll, "auth", ""}};
  std::string path = Scratch("reconnect");
  ASSERT_FALSE(s->Create(path, "a", mine, zk::kPersistent, nullptr));
  std::string missing = path + "-later";
  int64_t id = s->SessionId();
  std::shared_ptr<zk::Watch> changed, created;
  std::string data;
  bool exists = true;
  ASSERT_FALSE(s->GetW(path, &data, nullptr, &changed));
  ASSERT_FALSE(s->ExistsW(missing, &exists, nullptr, &created));

  // While the client is cut off, the node changes and the missing one appears.
  proxy.Cut();
  // Waits up to 3 s for the client to notice the cut, so the changes below happen while it is
  // disconnected.
  auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  while (s->Connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_FALSE(s->Connected());
  ASSERT_FALSE(other->Set(path, "b", -1, nullptr));
  ASSERT_FALSE(other->Create(missing, "", kOpen, zk::kPersistent, nullptr));
  proxy.Restore();

  // The re-armed watches report what happened meanwhile; the session and its auth are kept.
  zk::Event ev;
  ASSERT_TRUE(changed->WaitFor(milliseconds(5000), &ev));
  EXPECT_EQ(ev.type, zk::EventType::kNodeDataChanged);
  ASSERT_TRUE(created->WaitFor(milliseconds(5000), &ev));
  EXPECT_EQ(ev.type, zk::EventType::kNodeCreated);
  // An unchanged id shows the session was resumed, not opened anew.
  EXPECT_EQ(s->SessionId(), id);
  ASSERT_FALSE(s->Get(path, &data, nullptr));
  EXPECT_EQ(data, "b");
}

TEST(ZkClient, RequestsInFlightAtALossFailAndAreNotResent) {
  auto env = testsupport::ReadFixtureEnv("zookeeper");
  zktest::TcpProxy proxy(std::stoi(env["ZK_PLAIN_PORT"]));
  auto s = Open({"127.0.0.1:" + std::to_string(proxy.Port())});
  auto other = Open();
  ASSERT_TRUE(s && other);
  std::string path = Scratch("inflight");
  ASSERT_FALSE(s->Create(path, "before", kOpen, zk::kPersistent, nullptr));
  // Freezing first makes the Set go out to the proxy but never reach the server.
  proxy.Freeze();
  ktserr::Err err;
  std::thread writer([&] { err = s->Set(path, "lost", -1, nullptr); });
  // The request goes on the wire but never reaches the server; then the connection breaks.
  // (Should the cut come first, the request waits for a connection and fails the same way.)
  std::this_thread::sleep_for(milliseconds(100));
  proxy.Cut();
  writer.join();
  // The Set fails rather than being resent on the new connection; both sessions then read
  // "before", so it was never applied.
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss) << err.Text();
  proxy.Restore();
  // Requests fail while the client is still between connections; it reconnects on its own.
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  ktserr::Err got;
  // Retries for up to 5 s, since requests fail until the client has reconnected by itself.
  do {
    got = s->Get(path, &data, nullptr);
  } while (got && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(got) << got.Text();
  EXPECT_EQ(data, "before");
  ASSERT_FALSE(other->Get(path, &data, nullptr));
  EXPECT_EQ(data, "before");
}

TEST(ZkClient, ServerListEntriesAreTriedInTurn) {
  // Empty, unresolvable and refused entries fail their attempt; the good one is reached.
  auto s = Open({"", "no-such-host.invalid:2181", "127.0.0.1:1", PlainAddress()});
  ASSERT_TRUE(s);
  bool exists = false;
  EXPECT_FALSE(s->Exists("/", &exists, nullptr));
  EXPECT_TRUE(exists);
}

TEST(ZkClient, OpenFailsWhenNoServerAnswers) {
  std::unique_ptr<zk::Session> s;
  zk::Options o;
  o.connectTimeout = milliseconds(500);
  auto t0 = std::chrono::steady_clock::now();
  // Both entries fail at once, so Open returns well inside 2 s with a retriable connection loss
  // and no session.
  ktserr::Err err = zk::Session::Open({"127.0.0.1:1", ""}, o, zk::PlainDialer(), &s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2000));
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss);
  EXPECT_TRUE(err.Retriable());
  EXPECT_FALSE(s);
  // An empty server list is refused as bad arguments.
  EXPECT_EQ(zk::CodeOf(zk::Session::Open({}, o, zk::PlainDialer(), &s)), zk::Code::kBadArguments);
}

}  // namespace
