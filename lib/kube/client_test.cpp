/*
 * Runs KubeClient against a local TestServer whose handler scripts the replies, then checks both
 * what the client returned and which requests the server saw. The discovery wrappers answer the
 * discovery paths and leave the rest to each test's own handler. The first use of a group version
 * therefore adds a GET to the recorded requests, and the counts and indexes in the assertions
 * include it. The tests go from cluster-scoped kinds to watches and then to namespaced kinds and
 * selectors.
 */
#include "lib/kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kube/test_server.h"

namespace plova::kube {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::jsonReply;
using ::testing::Not;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// Discovery lists this kind as not namespaced, so the tests use the overloads without a namespace.
const GroupVersionKind kLease{"ipam.plova.dev", "v1", "Lease"};

// The entry "leases/status" repeats the kind Lease; discovery must still map Lease to "leases".
const std::string kDiscovery = R"({"kind":"APIResourceList","groupVersion":"ipam.plova.dev/v1",
  "resources":[{"name":"leases","kind":"Lease","namespaced":false},
               {"name":"leases/status","kind":"Lease"},
               {"name":"ranges","kind":"Range","namespaced":false}]})";

// Answers discovery, then hands everything else to `rest`.
std::function<Reply(const SeenRequest&)> withDiscovery(
    std::function<Reply(const SeenRequest&)> rest) {
  // The handler is captured by value because the returned function outlives this call.
  return [rest](const SeenRequest& r) {
    // The match is exact, so discovery of any other group version reaches the test's own handler.
    if (r.path == "/apis/ipam.plova.dev/v1") return jsonReply(200, kDiscovery);
    return rest(r);
  };
}

// The default body limit is 1 << 20, or 1048576 bytes, far above the replies used here; the test
// for oversized answers passes a smaller one.
std::unique_ptr<KubeClient> clientFor(const TestServer& server, size_t max_body = 1 << 20) {
  RestConfig rc;
  rc.host = server.url();
  rc.bearer_token = "secret-token";
  TransportOptions opts;
  opts.max_body = max_body;
  auto c = KubeClient::fromConfig(rc, opts);
  // ASSERT_TRUE cannot be used in a function that returns a value.
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Each call gets a new deadline five seconds ahead, so time spent on one request is not taken from
// the next.
Context soon() { return Context::background().withTimeout(std::chrono::seconds(5)); }

// Takes one client through list, create, update, get and delete, then compares the exact requests
// and the number of connections.
TEST(KubeClientTest, OperationsOverOneConnection) {
  TestServer server(withDiscovery([](const SeenRequest& r) {
    if (r.method == "GET" && r.path == "/apis/ipam.plova.dev/v1/leases") {
      // The null "items" is deliberate: the client has to hand it on as an empty array.
      return jsonReply(200,
                       R"({"kind":"LeaseList","metadata":{"resourceVersion":"5"},"items":null})");
    }
    if (r.method == "DELETE") return jsonReply(200, R"({"kind":"Status","status":"Success"})");
    if (r.method == "GET") return jsonReply(200, R"({"kind":"Lease"})");
    // Echoing the body lets the test see, in the returned object, the fields that the client
    // filled in before sending.
    return jsonReply(r.method == "POST" ? 201 : 200, r.body);  // echo the object
  }));
  auto client = clientFor(server);
  auto list = client->list(soon(), kLease);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)["items"], json::array());

  // The object has neither apiVersion nor kind, so the two checks below can pass only if create
  // added them.
  auto created = client->create(soon(), kLease, {{"metadata", {{"name", "192-0-2-10"}}}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["apiVersion"], "ipam.plova.dev/v1");
  EXPECT_EQ((*created)["kind"], "Lease");

  // The resource version has to reach the server unchanged, since that is what lets it detect a
  // stale update.
  json obj = {{"metadata", {{"name", "192-0-2-10"}, {"resourceVersion", "7"}}}};
  ASSERT_TRUE(client->update(soon(), kLease, obj));
  // The slash in the name must not turn into a path separator; the server should see "a%2Fb".
  ASSERT_TRUE(client->get(soon(), kLease, "a/b"));
  ASSERT_TRUE(client->remove(soon(), kLease, "192-0-2-10"));

  auto seen = server.requests();
  std::vector<std::string> lines;
  for (const auto& r : seen) lines.push_back(r.method + " " + r.path);
  // Discovery once; names are escaped into one path segment.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /apis/ipam.plova.dev/v1",
                       "GET /apis/ipam.plova.dev/v1/leases",
                       "POST /apis/ipam.plova.dev/v1/leases",
                       "PUT /apis/ipam.plova.dev/v1/leases/192-0-2-10",
                       "GET /apis/ipam.plova.dev/v1/leases/a%2Fb",
                       "DELETE /apis/ipam.plova.dev/v1/leases/192-0-2-10",
                   }));
  // Index 3 is the PUT, after discovery, the list and the POST.
  EXPECT_EQ(json::parse(seen[3].body)["metadata"]["resourceVersion"], "7");
  for (const auto& r : seen) {
    EXPECT_THAT(r.headers, HasSubstr("accept: application/json"));
    EXPECT_THAT(r.headers, HasSubstr("authorization: bearer secret-token"));
    EXPECT_THAT(r.headers, HasSubstr("user-agent: plova-ipam/"));
    // Compression is off by default; the next test turns it on and expects the header.
    EXPECT_THAT(r.headers, Not(HasSubstr("accept-encoding")));
  }
  // One discovery request and five operations make six requests, all on a single reused
  // connection.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client->stats().connections, 1);
  EXPECT_EQ(client->stats().requests, 6);
}

// listRaw must return the body byte for byte and the path it came from, with compression switched
// on.
TEST(KubeClientTest, RawListAndCompressionOnRequest) {
  const std::string answer = R"({"kind":"LeaseList","items":[]})";
  // The handler refers to answer, which is declared before the server and so outlives it.
  TestServer server(withDiscovery([&](const SeenRequest&) { return jsonReply(200, answer); }));
  RestConfig rc;
  rc.host = server.url();
  TransportOptions opts;
  opts.compression = true;
  auto client = KubeClient::fromConfig(rc, opts);
  ASSERT_TRUE(client) << client.error().message();
  auto raw = (*client)->listRaw(soon(), kLease);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->path, "/apis/ipam.plova.dev/v1/leases");
  EXPECT_EQ(raw->body, answer);
  // The last request is the list itself. The reply is sent uncompressed, so this also shows that
  // the client accepts a plain body after offering compression.
  EXPECT_THAT(server.requests().back().headers, HasSubstr("accept-encoding: "));
}

// Covers the sources of an error one by one: a refusal by the server, a kind missing from the
// discovery document, a failed discovery, and an object rejected by the client itself.
TEST(KubeClientTest, ApiAndDiscoveryErrors) {
  TestServer server(withDiscovery([](const SeenRequest& r) {
    if (r.method == "POST") {
      return jsonReply(409, R"({"kind":"Status","apiVersion":"v1","status":"Failure",
          "message":"leases.ipam.plova.dev \"192-0-2-9\" already exists","reason":"AlreadyExists",
          "code":409})");
    }
    return jsonReply(404,
                     R"({"kind":"Status","reason":"NotFound","message":"not here","code":404})");
  }));
  auto client = clientFor(server);
  auto created = client->create(soon(), kLease, {{"metadata", {{"name", "192-0-2-9"}}}});
  ASSERT_FALSE(created);
  // The server's message is passed on word for word, with reason and code available through the
  // helper functions.
  EXPECT_EQ(created.error().message(), R"(leases.ipam.plova.dev "192-0-2-9" already exists)");
  EXPECT_TRUE(isAlreadyExists(created.error()));
  EXPECT_EQ(codeOf(created.error()), 409);

  auto got = client->get(soon(), kLease, "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotFound(got.error()));

  // The document for this version was cached by the create above and has no Pool, so the error
  // comes from the client without a request.
  auto unknown = client->list(soon(), GroupVersionKind{"ipam.plova.dev", "v1", "Pool"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            R"(no matches for kind "Pool" in version "ipam.plova.dev/v1")");

  // The wrapper does not know this group, so its discovery request falls through to the 404. The
  // error names the group version and appends the server's message.
  auto no_group = client->list(soon(), GroupVersionKind{"other.dev", "v1", "Thing"});
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().message(), "unable to discover other.dev/v1: not here");

  // Refused before any request, so there is no API reason to report.
  auto nameless = client->update(soon(), kLease, {{"metadata", json::object()}});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(reasonOf(nameless.error()), "");
}

// A status patch goes to the status subresource as a merge patch (other
// writes stay plain JSON); the server's refusal is an API error.
TEST(KubeClientTest, StatusMergePatch) {
  const GroupVersionKind range{"ipam.plova.dev", "v1", "Range"};
  TestServer server(withDiscovery([](const SeenRequest& r) {
    // Only the object named "gone" is missing, which lets one server play both the success and the
    // refusal.
    if (r.path.ends_with("/gone/status")) {
      return jsonReply(404, R"({"kind":"Status","reason":"NotFound","message":"gone","code":404})");
    }
    json stored = {{"kind", "Range"}, {"metadata", {{"name", "pods"}, {"resourceVersion", "9"}}}};
    // Applies the patch to a stored object as a real server would, so the answer holds both the
    // old metadata and the new status.
    if (r.method == "PATCH") stored.merge_patch(json::parse(r.body));
    return jsonReply(r.method == "POST" ? 201 : 200, stored.dump());
  }));
  auto client = clientFor(server);
  const json patch = {{"status", {{"size", 253}, {"used", 2}, {"free", 251}}}};
  auto patched = client->patchStatus(soon(), range, "pods", patch);
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ((*patched)["status"]["free"], 251);
  // This create is here for its content type, compared with that of the patch at the end.
  ASSERT_TRUE(client->create(soon(), range, {{"metadata", {{"name", "pods"}}}}));

  auto gone = client->patchStatus(soon(), range, "gone", patch);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));
  // Neither an array as the patch nor a namespace for a cluster-scoped kind may reach the server.
  EXPECT_FALSE(client->patchStatus(soon(), range, "pods", json::array()));
  EXPECT_FALSE(client->patchStatus(soon(), range, "ns", "pods", patch));  // not namespaced

  const auto seen = server.requests();
  // The four are discovery, the patch, the create and the patch of "gone"; the two refused calls
  // add nothing.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method + " " + seen[1].path,
            "PATCH /apis/ipam.plova.dev/v1/ranges/pods/status");
  EXPECT_EQ(json::parse(seen[1].body), patch);
  // Index 1 is the patch and index 2 the create, so the two content types show that the choice
  // depends on the request.
  EXPECT_THAT(seen[1].headers, HasSubstr("content-type: application/merge-patch+json"));
  EXPECT_THAT(seen[2].headers, HasSubstr("content-type: application/json"));
}

// Answers that are malformed, cut short or too large must come back as plain errors, without an
// API reason.
TEST(KubeClientTest, BadAnswersAreErrors) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want;
  };
  // The truncated reply promises 100 bytes and sends the 10 of {"items":[ before closing, which
  // leaves 90. The oversized replies carry 5000 spaces against a limit of 4096 bytes. The chunked
  // one gives its size as hexadecimal 1388, which is 5000, so the limit is tested both with and
  // without a Content-Length.
  const Case cases[] = {
      {"not JSON", jsonReply(200, "<html>hello</html>"), "not a JSON object (starts with \"<html>"},
      {"JSON but no object", jsonReply(200, "[1,2]"), "not a JSON object"},
      {"list items not a list", jsonReply(200, R"({"items":{}})"), "items is not a list"},
      {"truncated",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"items\":[", /*close=*/true},
       "connection closed with 90 bytes remaining"},
      {"oversized", jsonReply(200, R"({"items":[)" + std::string(5000, ' ') + "]}"),
       "answer larger than 4096 bytes"},
      {"oversized chunked",
       Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
             std::string(5000, ' ') + "\r\n0\r\n\r\n"},
       "answer larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is declared before the server because the handler refers to it for as long as the
    // server runs.
    Reply reply = c.reply;
    TestServer server(withDiscovery([&](const SeenRequest&) { return reply; }));
    // The limit of 4096 still leaves room for the discovery document, so only the list answer can
    // exceed it.
    auto client = clientFor(server, 4096);
    auto list = client->list(soon(), kLease);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().message(), HasSubstr(c.want));
    // An empty reason separates these failures from a refusal by the API server.
    EXPECT_EQ(reasonOf(list.error()), "");
  }
}

// A server that accepts the request and never answers must not hold the caller beyond its
// deadline.
TEST(KubeClientTest, SilentServerHitsDeadline) {
  TestServer server(withDiscovery([](const SeenRequest&) {
    return Reply{"", false, /*hang=*/true};
  }));
  auto client = clientFor(server);
  // Fetches discovery first under a generous deadline, so the short one below applies to the list
  // request alone.
  ASSERT_TRUE(client->resourceFor(soon(), kLease));
  auto start = Clock::now();
  auto list =
      client->list(Context::background().withTimeout(std::chrono::milliseconds(300)), kLease);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().is(kDeadlineExceeded)) << list.error().message();
  EXPECT_EQ(reasonOf(list.error()), "");
  // The bound is loose enough for a slow machine, yet shows that the wait ended long before it
  // could be called a hang.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // An expired deadline sends nothing.
  size_t before = server.requests().size();
  // The kind is already cached, so a request seen here could only be the list itself.
  auto late = client->list(Context::withDeadline(Clock::now() - std::chrono::seconds(1)), kLease);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kDeadlineExceeded));
  EXPECT_EQ(server.requests().size(), before);
}

// The configured server name must change the Host header but not the address connected to. Names
// under ".invalid" never resolve, so the list can succeed only if the connection went to rc.host.
TEST(KubeClientTest, TlsServerNameConnectsToConfiguredHost) {
  TestServer server(
      withDiscovery([](const SeenRequest&) { return jsonReply(200, R"({"items":[]})"); }));
  RestConfig rc;
  rc.host = server.url();
  rc.tls_server_name = "api.plova.invalid";
  auto client = KubeClient::fromConfig(rc);
  ASSERT_TRUE(client) << client.error().message();
  auto list = (*client)->list(soon(), kLease);
  ASSERT_TRUE(list) << list.error().message();
  // The trailing colon shows that the port is kept after the replaced name.
  EXPECT_THAT(server.requests().back().headers, HasSubstr("host: api.plova.invalid:"));
}

}  // namespace
}  // namespace plova::kube

namespace plova::kube {
namespace {

// A chunked answer of the given pieces.
Reply chunked(int status, std::initializer_list<std::string> pieces) {
  // Builds the raw HTTP text by hand so that a test decides where the chunks are cut.
  std::string raw = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      status);
  // Each chunk is its size in hexadecimal, a line break, the data and another line break; 10 bytes
  // give "a". A piece must not be empty, because a size of zero ends the body.
  for (const std::string& p : pieces) raw += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  raw += "0\r\n\r\n";
  return Reply{raw};
}

// Events have to come out whole and in order, wherever the chunks are cut.
TEST(KubeClientWatchTest, EventsSplitAcrossChunksInOrder) {
  // The first piece stops before the closing braces of the first event. The second supplies them
  // together with the whole bookmark, so one piece completes one line and contains another.
  TestServer server(withDiscovery([](const SeenRequest&) {
    return chunked(
        200,
        {R"({"type":"ADDED","object":{"metadata":{"name":"a")",
         "}}}\n{\"type\":\"BOOKMARK\",\"object\":{\"metadata\":{\"resourceVersion\":\"7\"}}}\n",
         R"({"type":"DELETED","object":{"metadata":{"name":"a"}}})"
         "\n"});
  }));
  auto client = clientFor(server);
  std::vector<std::string> seen;
  // The context has no deadline, so the watch returns because the server ends the stream.
  auto done = client->watch(Context::background(), kLease, "5", std::chrono::seconds(30),
                            [&](WatchEvent e) -> Status {
                              seen.push_back(e.type + " " + e.object["metadata"].dump());
                              return {};
                            });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_THAT(seen,
              ::testing::ElementsAre(R"(ADDED {"name":"a"})", R"(BOOKMARK {"resourceVersion":"7"})",
                                     R"(DELETED {"name":"a"})"));
  const auto reqs = server.requests();
  // Bookmarks, the timeout and the starting version all have to appear in the query, in this
  // order.
  EXPECT_EQ(reqs.back().path,
            "/apis/ipam.plova.dev/v1/leases?watch=1&allowWatchBookmarks=true&timeoutSeconds=30&"
            "resourceVersion=5");
}

// An expired version can be reported by an event inside a 200 stream or by the HTTP status, and
// both must give the same error and text. Other failures must not look like expiry, or a caller
// would list afresh for no reason.
TEST(KubeClientWatchTest, ExpiredAndFailedWatches) {
  const std::string gone =
      R"j({"kind":"Status","status":"Failure","message":"too old resource version: 5 (9)","reason":"Expired","code":410})j";
  // The last case is valid JSON, but its type is a number, so it fails the check of the event's
  // shape and not the parser.
  const struct {
    const char* name;
    Reply reply;
    bool expired;
    const char* text;
  } cases[] = {
      {"ERROR event 410", chunked(200, {R"({"type":"ERROR","object":)" + gone + "}\n"}), true,
       "watch expired: too old resource version: 5 (9)"},
      {"HTTP 410", jsonReply(410, gone), true, "watch expired: too old resource version: 5 (9)"},
      {"forbidden",
       jsonReply(
           403,
           R"({"kind":"Status","message":"leases is forbidden","reason":"Forbidden","code":403})"),
       false, "leases is forbidden"},
      {"garbage event", chunked(200, {"{\"type\":1}\n"}), false,
       "unable to decode a watch event of GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(withDiscovery([&](const SeenRequest&) { return c.reply; }));
    auto client = clientFor(server);
    auto done = client->watch(Context::background(), kLease, "5", std::chrono::seconds(30),
                              [](WatchEvent) -> Status { return {}; });
    ASSERT_FALSE(done);
    // Compared with the expected flag in both directions, so a forbidden or malformed watch that
    // claimed expiry would fail too.
    EXPECT_EQ(done.error().is(kWatchExpired), c.expired);
    EXPECT_THAT(done.error().message(), HasSubstr(c.text));
  }
}

// An error from the handler must stop delivery at once, even when more events have already
// arrived.
TEST(KubeClientWatchTest, HandlerErrorEndsTheWatch) {
  TestServer server(withDiscovery([](const SeenRequest&) {
    // Both events travel in one chunk, so the second is already buffered when the handler fails on
    // the first.
    return chunked(200,
                   {"{\"type\":\"ADDED\",\"object\":{}}\n{\"type\":\"ADDED\",\"object\":{}}\n"});
  }));
  auto client = clientFor(server);
  int calls = 0;
  // The empty version leaves resourceVersion out of the query, so the path ends in
  // "timeoutSeconds=30".
  auto done = client->watch(Context::background(), kLease, "", std::chrono::seconds(30),
                            [&](WatchEvent) -> Status {
                              ++calls;
                              return failf("stop");
                            });
  ASSERT_FALSE(done);
  // The handler's own text comes last, after context that quotes the request.
  EXPECT_THAT(done.error().message(), ::testing::EndsWith("timeoutSeconds=30\": stop"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace plova::kube

namespace plova::kube {
namespace {

const GroupVersionKind kPod{"", "v1", "Pod"};
const GroupVersionKind kNode{"", "v1", "Node"};
// Shares the kind name Lease with kLease but belongs to another group and is namespaced, so a
// lookup by kind alone would not be enough.
const GroupVersionKind kCoordination{"coordination.k8s.io", "v1", "Lease"};

// The core group's discovery document is at /api/v1, not under /apis.
std::function<Reply(const SeenRequest&)> withCoreDiscovery(
    std::function<Reply(const SeenRequest&)> rest) {
  // Serves two discovery documents, which lets a test see that each group version is fetched
  // separately and once.
  return [rest](const SeenRequest& r) {
    if (r.path == "/api/v1") {
      return jsonReply(200, R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
          {"name":"pods","kind":"Pod","namespaced":true},
          {"name":"pods/log","kind":"Pod","namespaced":true},
          {"name":"nodes","kind":"Node","namespaced":false}]})");
    }
    if (r.path == "/apis/coordination.k8s.io/v1") {
      return jsonReply(200, R"({"kind":"APIResourceList","groupVersion":"coordination.k8s.io/v1",
          "resources":[{"name":"leases","kind":"Lease","namespaced":true}]})");
    }
    return rest(r);
  };
}

// Sends each operation on namespaced kinds once and compares all the request lines, including how
// names and selectors are encoded.
TEST(KubeClientNamespaceTest, PathsAndSelectors) {
  TestServer server(withCoreDiscovery([](const SeenRequest& r) {
    // The recorded path includes the query, which is how a watch is told from a list of the same
    // collection.
    if (r.path.find("watch=1") != std::string::npos) {
      // The newline is needed: the client delivers an event only once its line is complete.
      return jsonReply(200, R"({"type":"ADDED","object":{}})"
                            "\n");
    }
    if (r.method == "GET") return jsonReply(200, R"({"items":[]})");
    if (r.method == "DELETE") return jsonReply(200, R"({"kind":"Status","status":"Success"})");
    return jsonReply(200, r.body);
  }));
  auto client = clientFor(server);
  // The space in the namespace shows the escaping, as "team%20a" in the paths.
  json pod = {{"metadata", {{"name", "web-0"}, {"namespace", "team a"}}}};
  ASSERT_TRUE(client->get(soon(), kPod, "team a", "web-0"));
  ASSERT_TRUE(client->create(soon(), kPod, "team a", pod));
  ASSERT_TRUE(client->update(soon(), kPod, "team a", pod));
  ASSERT_TRUE(client->remove(soon(), kPod, "team a", "web-0"));
  // Only the uid is given, so the resource version must be missing from the body and not sent as
  // an empty string.
  ASSERT_TRUE(client->remove(soon(), kPod, "team a", "web-0", Preconditions{"u-1", ""}));
  // The first use of another group version, which is why a second discovery request appears in the
  // middle of the list.
  ASSERT_TRUE(client->get(soon(), kCoordination, "kube-system", "plova-ipam-agent"));
  ASSERT_TRUE(client->list(soon(), kNode));
  // Selector values come from configuration: characters that would end the
  // value or start another parameter stay inside it.
  ListOptions on_node{.field_selector = fieldSelectorTerm("spec.nodeName", "node-1&watch=0#"),
                      .label_selector = "app in (agent,cni),tier!=db"};
  // The value is escaped twice: the equals sign in "watch=0" first becomes "\=" as selector
  // syntax, then "%5C%3D" in the URL. The ampersand and the hash become "%26" and "%23", so
  // neither can end the parameter.
  ASSERT_TRUE(client->list(soon(), kPod, on_node));
  ASSERT_TRUE(
      client->listRaw(soon(), kPod, ListOptions{.ns = "team a", .label_selector = "app=x"}));
  // Uses the same options as the list above, so the selectors in the two recorded paths must be
  // identical.
  ASSERT_TRUE(client->watch(soon(), kPod, on_node, "41", std::chrono::seconds(30),
                            [](WatchEvent) -> Status { return {}; }));
  ASSERT_TRUE(client->watch(soon(), kPod, ListOptions{.ns = "team a"}, "", std::chrono::seconds(30),
                            [](WatchEvent) -> Status { return {}; }));

  const auto seen = server.requests();
  std::vector<std::string> lines;
  for (const auto& r : seen) lines.push_back(r.method + " " + r.path);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "GET /api/v1",
                "GET /api/v1/namespaces/team%20a/pods/web-0",
                "POST /api/v1/namespaces/team%20a/pods",
                "PUT /api/v1/namespaces/team%20a/pods/web-0",
                "DELETE /api/v1/namespaces/team%20a/pods/web-0",
                "DELETE /api/v1/namespaces/team%20a/pods/web-0",
                "GET /apis/coordination.k8s.io/v1",
                "GET /apis/coordination.k8s.io/v1/namespaces/kube-system/leases/plova-ipam-agent",
                "GET /api/v1/nodes",
                "GET /api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1%26watch%5C%3D0%23&"
                "labelSelector=app%20in%20%28agent%2Ccni%29%2Ctier%21%3Ddb",
                "GET /api/v1/namespaces/team%20a/pods?labelSelector=app%3Dx",
                "GET /api/v1/pods?fieldSelector=spec.nodeName%3Dnode-1%26watch%5C%3D0%23&"
                "labelSelector=app%20in%20%28agent%2Ccni%29%2Ctier%21%3Ddb&watch=1&"
                "allowWatchBookmarks=true&timeoutSeconds=30&resourceVersion=41",
                "GET /api/v1/namespaces/team%20a/pods?watch=1&allowWatchBookmarks=true&"
                "timeoutSeconds=30",
            }));
  // Index 5 is the second DELETE, the one with preconditions. Comparing the whole object shows
  // that nothing but the uid was sent.
  EXPECT_EQ(json::parse(seen[5].body)["preconditions"], json({{"uid", "u-1"}}));
}

// A namespace that is missing or not allowed must be caught by the client for reads, writes and
// lists alike.
TEST(KubeClientNamespaceTest, ScopeMismatchIsRefusedBeforeAnyRequest) {
  TestServer server(withCoreDiscovery([](const SeenRequest&) {
    return jsonReply(404, R"({"kind":"Status","reason":"NotFound","code":404})");
  }));
  auto client = clientFor(server);
  // Loads the discovery document up front, so that any further request must come from one of the
  // cases.
  ASSERT_TRUE(client->resourceFor(soon(), kPod));
  const json pod = {{"metadata", {{"name", "web-0"}}}};
  const struct {
    const char* name;
    // The operations return different result types; wrapping each in a function that returns
    // Status lets one loop check them all.
    std::function<Status()> call;
    const char* want;
  } cases[] = {
      // The server would answer NotFound, as if the pod were gone.
      {"pod without namespace",
       [&]() -> Status {
         PLOVA_CHECK(client->get(soon(), kPod, "web-0"));
         return {};
       },
       "pods are namespaced: a namespace is needed"},
      {"pod created without namespace",
       [&]() -> Status {
         PLOVA_CHECK(client->create(soon(), kPod, pod));
         return {};
       },
       "pods are namespaced"},
      {"pod removed without namespace", [&] { return client->remove(soon(), kPod, "web-0"); },
       "pods are namespaced"},
      {"node in a namespace", [&] { return client->remove(soon(), kNode, "default", "node-1"); },
       R"(nodes are not namespaced (namespace "default" given))"},
      {"nodes listed in a namespace",
       [&]() -> Status {
         PLOVA_CHECK(client->list(soon(), kNode, ListOptions{.ns = "default"}));
         return {};
       },
       "nodes are not namespaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.call();
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message(), HasSubstr(c.want));
    // The handler answers NotFound, so an empty reason shows that the error was made by the
    // client.
    EXPECT_EQ(reasonOf(done.error()), "");
  }
  EXPECT_EQ(server.requests().size(), 1u);  // discovery only
}

TEST(KubeClientNamespaceTest, FieldSelectorTermEscapesSyntaxInValues) {
  EXPECT_EQ(fieldSelectorTerm("spec.nodeName", "node-1"), "spec.nodeName=node-1");
  // The equals sign after the field stays bare because it is the operator; only the one inside the
  // value gets a backslash.
  EXPECT_EQ(fieldSelectorTerm("spec.nodeName", R"(a,b=c\d)"), R"(spec.nodeName=a\,b\=c\\d)");
}

}  // namespace
}  // namespace plova::kube
