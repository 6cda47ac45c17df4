/*
 * Runs HttpsClient against a local HTTPS test server and checks what reaches the caller: the
 * returned head or error, and the bytes handed to a body sink. The fixture owns the server, its
 * folder and the cancel flag that its clients point to. A test registers replies by path, makes
 * requests through freshly built clients, then compares the head, the sink and sometimes the
 * server's request log. An HTTP error status still yields a head, whereas refused addresses,
 * time-outs, short bodies and sink errors come back as errors.
 */
#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace parlivo::net {
namespace {

using test::HttpReply;
using test::HttpsServer;
using namespace std::chrono_literals;

// Accepts whatever arrives and keeps it, so a test can tell a body that never started (begun is 0)
// from an empty one (begun is 1, body is empty).
class Collect : public BodySink {
 public:
  Status begin(const ResponseHead &head) override {
    ++begun;
    status_at_begin = head.status;
    return {};
  }
  Status chunk(std::span<const uint8_t> data) override {
    ++chunks;
    body.append(reinterpret_cast<const char *>(data.data()), data.size());
    return {};
  }
  int begun = 0, chunks = 0;
  long status_at_begin = 0;
  std::string body;
};

class HttpsClientTest : public ::testing::Test {
 protected:
  // Builds a new client on each call, so no test depends on a connection left by an earlier
  // request. The client gets the address of the fixture's flag and must not outlive the fixture.
  HttpsClient client(std::chrono::milliseconds request_timeout = 10s) {
    ClientOptions o;
    o.connect_timeout = 5s;
    o.request_timeout = request_timeout;
    o.trust_file = server.trust_file();
    o.cancel = &cancel;
    auto c = HttpsClient::create(o);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a client.
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(c).value();
  }
  // Must stay declared before the server, whose initializer uses its path. Members are destroyed
  // in reverse order, so the folder also outlives the server.
  test::TempDir dir;
  HttpsServer server{dir.path()};
  // Atomic because a test sets it from a second thread while a request may be reading it.
  std::atomic<bool> cancel{false};
};

TEST_F(HttpsClientTest, StreamsASuccessfulBody) {
  std::string big(300000, '\0');
  // The first term alone repeats every 256 bytes; the second shifts the pattern every 251 bytes,
  // so lost or swapped blocks show up. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after
  // the cast.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  server.serve("/big", HttpReply::ok(big));
  server.serve("/empty", HttpReply::ok(""));

  Collect sink;
  auto head = client().get(server.url("/big"), sink);
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, big.size());
  EXPECT_EQ(head->url, server.url("/big"));
  EXPECT_EQ(sink.begun, 1);
  // More than one chunk shows that the body is passed on in pieces and not collected first.
  EXPECT_GT(sink.chunks, 1);
  EXPECT_EQ(sink.body, big);

  Collect empty;
  head = client().get(server.url("/empty"), empty);
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(empty.begun, 1);  // also for an empty body
  EXPECT_EQ(empty.body, "");
}

TEST_F(HttpsClientTest, ErrorStatusReturnsItsHeadWithoutTheBody) {
  HttpReply gone = HttpReply::status_only(503, "Service Unavailable");
  // Gives the error reply a body, so the empty sink below shows that the client withheld it.
  gone.body = "try later";
  server.serve("/busy", gone);
  for (auto [path, status, text] :
       {std::tuple{"/missing", 404L, "HTTP status 404 Not Found for "},
        std::tuple{"/busy", 503L, "HTTP status 503 Service Unavailable for "}}) {
    Collect sink;
    auto head = client().get(server.url(path), sink);
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->status, status);
    EXPECT_FALSE(head->success());
    EXPECT_EQ(sink.begun, 0);
    EXPECT_EQ(sink.body, "");
    EXPECT_EQ(status_error(*head).to_string(), text + server.url(path));
  }
}

TEST_F(HttpsClientTest, RefusesPlainHttpWithoutARequest) {
  Collect sink;
  // Uses the server's own port, so something listens there and the refusal is due to the scheme
  // alone.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto head = client().get(plain, sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "Refused an address that is not HTTPS: " + plain);
  EXPECT_FALSE(client().get("ftp://127.0.0.1/x", sink));
  EXPECT_FALSE(client().get("/relative", sink));
  EXPECT_TRUE(server.requests().empty());
  // The scheme is compared without regard to case.
  EXPECT_TRUE(is_https_url("HTTPS://host/"));
}

TEST_F(HttpsClientTest, FollowsRedirectsOnlyWithinHttps) {
  server.serve("/file", HttpReply::ok("content"));
  server.serve("/moved", HttpReply::redirect(server.url("/file")));
  server.serve("/relative", HttpReply::redirect("/file"));
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
  server.serve("/downgrade", HttpReply::redirect(plain));

  for (const char *path : {"/moved", "/relative"}) {
    Collect sink;
    auto head = client().get(server.url(path), sink);
    ASSERT_TRUE(head) << head.error().to_string();
    // The head carries the address that finally answered, not the one asked for.
    EXPECT_EQ(head->url, server.url("/file"));
    EXPECT_EQ(sink.body, "content");
  }

  Collect sink;
  auto head = client().get(server.url("/downgrade"), sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "Refused a redirect that leaves HTTPS: " + plain);
  EXPECT_EQ(sink.begun, 0);
  // The redirect itself is the last request logged, so its target was not fetched over HTTPS
  // instead.
  EXPECT_EQ(server.requests().back(), "/downgrade");
}

TEST(HttpsClientTrust, RefusesACertificateFromAnotherAuthority) {
  test::TempDir dir;
  HttpsServer untrusted(dir.path(), HttpsServer::Certificate::Untrusted);
  untrusted.serve("/x", HttpReply::ok("secret"));
  ClientOptions o;
  o.request_timeout = 10s;
  // The client does get a trust file, so the failure comes from checking the certificate and not
  // from a lack of configuration.
  o.trust_file = untrusted.trust_file();
  auto client = HttpsClient::create(o);
  ASSERT_TRUE(client);
  Collect sink;
  auto head = client->get(untrusted.url("/x"), sink);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().to_string().find("certificate"), std::string::npos)
      << head.error().to_string();
  EXPECT_EQ(sink.body, "");

  // The system's store does not know the test authority either.
  test::TempDir dir2;
  HttpsServer trusted(dir2.path());
  trusted.serve("/x", HttpReply::ok("secret"));
  auto system_store = HttpsClient::create(ClientOptions{});
  ASSERT_TRUE(system_store);
  EXPECT_FALSE(system_store->get(trusted.url("/x"), sink));
  EXPECT_EQ(sink.body, "");
}

// The trust file is checked when the client is created, so a wrong path shows up before any
// request, and the message names it.
TEST(HttpsClientTrust, MissingTrustFileFailsCreation) {
  ClientOptions o;
  o.trust_file = "/nonexistent/ca.pem";
  auto client = HttpsClient::create(o);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().to_string().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST_F(HttpsClientTest, SlowServerHitsTheRequestTimeOut) {
  HttpReply slow = HttpReply::ok("late");
  slow.delay = 60s;
  server.serve("/slow", slow);
  Collect sink;
  auto start = std::chrono::steady_clock::now();
  auto head = client(600ms).get(server.url("/slow"), sink);
  ASSERT_FALSE(head);
  // Long before the server would answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(head.error().to_string().find("timed out"), std::string::npos)
      << head.error().to_string();
}

TEST_F(HttpsClientTest, BodyCutShortIsAFailure) {
  HttpReply cut = HttpReply::ok("only part");
  // The body has 9 bytes, so the connection ends 91 bytes short of the announced length.
  cut.announced_length = 100;
  server.serve("/cut", cut);
  Collect sink;
  auto head = client().get(server.url("/cut"), sink);
  ASSERT_FALSE(head);
  // Searching backwards from position 0 can only match at the start, so this tests for the address
  // as a prefix.
  EXPECT_EQ(head.error().to_string().rfind(server.url("/cut") + ": ", 0), 0u)
      << head.error().to_string();
}

TEST_F(HttpsClientTest, SinkErrorsAndCancellationEndTheRequest) {
  server.serve("/big", HttpReply::ok(std::string(200000, 'x')));
  MemorySink small(1000, "Body is too large");
  auto head = client().get(server.url("/big"), small);
  ASSERT_FALSE(head);
  // The sink's own message comes back unchanged, without the address in front.
  EXPECT_EQ(head.error().to_string(), "Body is too large");
  // The sink fills up to its limit before it refuses, so exactly 1000 bytes remain.
  EXPECT_EQ(small.body().size(), 1000u);

  // The limit is inclusive: a body of exactly that size passes.
  MemorySink exact(200000, "Body is too large");
  ASSERT_TRUE(client().get(server.url("/big"), exact));
  EXPECT_EQ(exact.body().size(), 200000u);

  HttpReply slow = HttpReply::ok("late");
  slow.delay = 60s;
  server.serve("/slow", slow);
  // Cancelled while the request waits for its answer.
  std::thread canceller([this] {
    test::eventually([&] { return !server.requests().empty(); }, 30s);
    cancel = true;
  });
  Collect sink;
  head = client().get(server.url("/slow"), sink);
  // Joined before the next ASSERT, because leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "Request cancelled: " + server.url("/slow"));
}

}  // namespace
}  // namespace parlivo::net
