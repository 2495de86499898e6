// The local API without sockets: each request is a value (method, target, headers, body) that
// goes through the server's gate (Host, Origin, this launch's secret, UTF-8) and then the route
// table, against an Api over a profile in a temporary directory. Checks the status and the exact
// reply of a table of cases, and that a refused request changes no file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include <boost/asio/thread_pool.hpp>

#include "api/gate.h"
#include "api/routes.h"
#include "net/run_to_completion.h"
#include "quorlan/identity.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan::api {
namespace {

// Requests are plain values that a Gate judges first and handle() answers only when it routes
// them, so the tests read a gate refusal and a route's answer through the same Reply. A Request
// carries the right secret unless a case replaces it, which leaves each case to spell out just
// what differs. The fixture pins bob and carol, and the expected listings are built from those
// two. The table of read-only cases leaves that state alone, while the test of changes depends on
// the order of its steps. The Gate test has no Api behind it and compares bare verdicts.
constexpr std::string_view kHost = "127.0.0.1:8080";
// 64 characters. The wrong secrets made of one repeated digit have this same length, so their
// refusal cannot come from the length alone; the case cut short has 63.
constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Owns its strings, because the RequestHead that send() builds only points into them.
struct Request {
  std::string method;
  std::string target;
  std::string body;
  // Naming just method, target and body leaves the right secret in place; nullopt stands for a
  // request that carries none, which is a different case from a wrong one.
  std::optional<std::string> secret = std::string(kSecret);
  std::optional<std::string> origin;
};

Request get(std::string target) { return Request{"GET", std::move(target), ""}; }
Request post(std::string target, std::string body) { return Request{"POST", std::move(target), std::move(body)}; }
// Works on a copy, so an entry of a request list can be tried without its secret and sent again
// unchanged later.
Request with_secret(Request r, std::optional<std::string> secret) {
  r.secret = std::move(secret);
  return r;
}

// A recognisable key of 32 equal bytes. The result is dereferenced unchecked, so from() has to
// accept the bytes given.
PublicIdentity key_of(std::uint8_t b) { return *PublicIdentity::from(Bytes(32, b)); }

// GoogleTest builds a new fixture object for each test, so a contact renamed or verified in one
// test is back to its pinned state in the next.
class ApiHandle : public fixtures::ProfileTest {
 protected:
  ApiHandle() : ProfileTest("quorlan-api") {}

  void SetUp() override {
    ProfileTest::SetUp();
    gate_.hosts = {std::string(kHost)};
    // An origin entry includes the scheme, whereas a host entry is the bare host and port.
    gate_.origins = {"http://" + std::string(kHost)};
    gate_.secret = kSecret;
    // Built here and not in the constructor, since p() is used only once the base class has been
    // set up.
    api_.emplace(Api{p(), ApiSettings{}, locks_, workers_.get_executor(), arrivals_});
    ByteArray<32> root;
    root.fill(7);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a contact
    // missing.
    ASSERT_TRUE(store::pin_contact(p(), "bob", key_of(0xb0), PairwiseRoot(root)));
    ASSERT_TRUE(store::pin_contact(p(), "carol", key_of(0xc0), PairwiseRoot(root)));
  }

  // The reply as the server would send it: the gate's refusal, or the route's answer.
  Reply send(const Request& r) {
    // The Host is fixed to the accepted one; refusals over the Host are covered by the Gate test.
    RequestHead head{r.method, r.target, kHost};
    if (r.origin) head.origin = *r.origin;
    if (r.secret) head.secret = *r.secret;
    head.body = r.body;
    Verdict verdict = gate_.check(head);
    // A refusal returns before handle() is called, so no route has run and the text is plain, not
    // JSON.
    if (verdict.kind == Verdict::Kind::Refused) return Reply{verdict.status, "text/plain", verdict.text};
    EXPECT_EQ(verdict.kind, Verdict::Kind::Route) << r.target;
    // The route gets the verdict's path, not the raw target: "/api/settings?x=1" is looked up as
    // "/api/settings".
    return net::run_to_completion(handle(*api_, r.method, verdict.path, r.body));
  }

  // A contact as GET /api/contacts lists it (both are pinned with a root, neither is waiting).
  static std::string listed(const std::string& name, std::uint8_t key, bool verified) {
    // The name goes in unescaped, so use only names that JSON need not escape. Field order matters
    // because replies are compared as whole strings.
    return "{\"name\":\"" + name + "\",\"fp\":\"" + fingerprint(key_of(key)) +
           "\",\"verified\":" + (verified ? "true" : "false") +
           ",\"ready\":true,\"waiting\":false,\"not_accepted\":false}";
  }

  boost::asio::thread_pool workers_{1};
  ProfileLocks locks_;
  app::Arrivals arrivals_;
  Gate gate_;
  // Declared last, so it is destroyed before the pool, locks and arrivals it was built from.
  std::optional<Api> api_;
};

// Requests that change nothing whatever they are answered: each reply byte for byte.
TEST_F(ApiHandle, AnswersEachRequestWithItsStatusAndReply) {
  const std::string forbidden = "forbidden: the secret of this launch is missing or wrong";
  struct Case {
    const char* what;
    Request request;
    unsigned status;
    std::string body;
  };
  // The body tells who answered: the gate refuses in plain text, a route reports errors as JSON,
  // and 404 and 405 come with an empty body. An unknown route without the secret therefore gets
  // 403, not 404. A rename body is the contact, a newline and the new name, so "bob" alone lacks
  // its second half.
  const Case cases[] = {
      {"contacts", get("/api/contacts"), 200,
       "{\"contacts\":[" + listed("bob", 0xb0, false) + "," + listed("carol", 0xc0, false) + "]}"},
      {"settings", get("/api/settings"), 200, "{\"relay\":\"\",\"relay_from_env\":false}"},
      {"a query is not part of the path", get("/api/settings?x=1"), 200, "{\"relay\":\"\",\"relay_from_env\":false}"},
      {"config", get("/api/config"), 200, "{\"relay\":\"\"}"},
      {"no secret", with_secret(get("/api/contacts"), std::nullopt), 403, forbidden},
      {"a wrong secret", with_secret(get("/api/contacts"), std::string(kSecret.size(), '0')), 403, forbidden},
      {"a secret cut short", with_secret(get("/api/contacts"), std::string(kSecret.substr(1))), 403, forbidden},
      {"the secret in the query is for the WebSocket only",
       with_secret(get("/api/contacts?secret=" + std::string(kSecret)), std::nullopt), 403, forbidden},
      {"unknown route", get("/api/nothing"), 404, ""},
      {"unknown route without the secret", with_secret(get("/api/nothing"), std::nullopt), 403, forbidden},
      {"wrong method", post("/api/contacts", ""), 405, ""},
      {"from another origin", Request{"POST", "/api/verify", "bob", std::string(kSecret), "http://evil.example"}, 403,
       "forbidden: cross-origin request"},
      {"body not UTF-8", post("/api/contact/rename", "bob\n\xff"), 400, "request body is not valid UTF-8"},
      {"rename without a new name", post("/api/contact/rename", "bob"), 400,
       "{\"error\":\"need a contact and a new name\"}"},
      {"rename of an unknown contact", post("/api/contact/rename", "dave\nerin"), 400,
       "{\"error\":\"no pinned contact named 'dave'\"}"},
      {"rename onto a name in use", post("/api/contact/rename", "bob\ncarol"), 400,
       "{\"error\":\"a contact named 'carol' already exists\"}"},
      {"verify without a contact", post("/api/verify", "  \n"), 400, "{\"error\":\"need a contact\"}"},
      {"code of an unknown contact", post("/api/code", "dave"), 400, "{\"error\":\"no pinned contact named 'dave'\"}"},
      {"relay check without an address", post("/api/relay/check", ""), 400, "{\"error\":\"need a relay address\"}"},
      {"live chat where the server offers none", post("/api/settings/live", "1"), 400,
       "{\"error\":\"live chat is not available here\"}"},
  };
  const Bytes contacts_before = fixtures::read_back(p().contacts_path());
  for (const Case& c : cases) {
    Reply r = send(c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  EXPECT_EQ(fixtures::read_back(p().contacts_path()), contacts_before) << "no case rewrites the contacts";
}

// The allowed methods of a path come with a 405; HEAD is answered as GET.
TEST_F(ApiHandle, NamesTheAllowedMethodsAndAnswersHeadAsGet) {
  EXPECT_EQ(send(post("/api/settings", "")).allow, "GET, HEAD");
  EXPECT_EQ(send(get("/api/verify")).allow, "POST");
  // At this level a HEAD reply still holds the full body that GET gives.
  Reply head = send(Request{"HEAD", "/api/settings", ""});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, send(get("/api/settings")).body);
}

// A change asked for without the right secret is refused before any route runs and leaves every
// file as it was; with the secret the same request goes through.
TEST_F(ApiHandle, ChangesNothingWithoutTheSecret) {
  // The order counts: entries 0 (rename) and 3 (relay) are sent again by index below.
  const std::vector<Request> changes = {post("/api/contact/rename", "bob\nalice"), post("/api/contact/remove", "bob"),
                                        post("/api/verify", "bob"), post("/api/settings/relay", "relay.example:7000"),
                                        post("/api/invite/create", "")};
  const auto files_before = fixtures::entries(dir_);
  const Bytes contacts_before = fixtures::read_back(p().contacts_path());
  for (const Request& change : changes) {
    // No secret, then a wrong one of the right length: ten requests for the five changes.
    for (const auto& secret : {std::optional<std::string>(), std::optional<std::string>(std::string(64, 'f'))}) {
      Reply r = send(with_secret(change, secret));
      EXPECT_EQ(r.status, 403u) << change.target;
    }
  }
  EXPECT_EQ(fixtures::entries(dir_), files_before);
  EXPECT_EQ(fixtures::read_back(p().contacts_path()), contacts_before);

  Reply renamed = send(changes[0]);
  EXPECT_EQ(renamed.status, 200u);
  EXPECT_EQ(renamed.body, "{\"name\":\"alice\"}");
  // Works only after the rename, since "alice" did not exist before it.
  EXPECT_EQ(send(post("/api/verify", "alice")).body, "{\"verified\":\"alice\"}");
  // The renamed contact keeps bob's key 0xb0 and now shows as verified; carol is untouched.
  EXPECT_EQ(send(get("/api/contacts")).body,
            "{\"contacts\":[" + listed("alice", 0xb0, true) + "," + listed("carol", 0xc0, false) + "]}");
  Reply relay = send(changes[3]);
  EXPECT_EQ(relay.status, 200u);
  EXPECT_EQ(relay.body, "{\"relay\":\"relay.example:7000\",\"relay_from_env\":false}");
  // Reading the settings back shows that the relay was stored and not merely echoed.
  EXPECT_EQ(send(get("/api/settings")).body, relay.body);
}

// What reaches the chat bridge and the event stream: the secret may come in the query there (a
// browser cannot give those a header), never from another origin or past another Host.
TEST(Gate, LetsUpgradesAndEventStreamsThroughOnlyWithTheSecret) {
  Gate gate;
  gate.hosts = {"localhost:8080"};
  gate.origins = {"http://localhost:8080"};
  gate.secret = kSecret;
  // Named, since a RequestHead only looks at its texts.
  const std::string ws = "/ws?secret=" + std::string(kSecret);
  const std::string events = "/api/events?secret=" + std::string(kSecret);
  const std::string ws_other = ws_other;
  using Kind = Verdict::Kind;
  struct Case {
    const char* what;
    RequestHead head;
    Kind kind;
    // Status 0 and an empty text are expected wherever the verdict is not a refusal.
    unsigned status;
    std::string text;
  };
  // The default host differs in case from the configured "localhost:8080", so the cases that name
  // no host also check that case is ignored.
  auto head = [](std::string_view method, std::string_view target, std::string_view host = "LocalHost:8080") {
    return RequestHead{method, target, host};
  };
  // Sets the Origin along with the upgrade flag; the last case uses it on the event path, where
  // the secret's refusal is expected and not the WebSocket one.
  auto upgrade = [](RequestHead h, std::optional<std::string_view> origin = std::nullopt) {
    h.websocket_upgrade = true;
    h.origin = origin;
    return h;
  };
  const std::string forbidden = "forbidden: the secret of this launch is missing or wrong";
  // The heads point into the strings above, which must outlive this table. With the right secret
  // but no upgrade, "/ws" gives 400, not 403.
  const Case cases[] = {
      {"the page needs no secret", head("GET", "/"), Kind::Route, 0, ""},
      {"nor its icon", head("HEAD", "/favicon.svg"), Kind::Route, 0, ""},
      {"another Host", head("GET", "/", "evil.example:8080"), Kind::Refused, 403,
       "forbidden: the Host header does not name this server"},
      {"no Host", head("GET", "/", ""), Kind::Refused, 403, "forbidden: the Host header does not name this server"},
      {"upgrade with the secret in the query", upgrade(head("GET", ws)), Kind::WebSocket, 0, ""},
      {"upgrade from the page", upgrade(head("GET", ws), "http://localhost:8080"), Kind::WebSocket, 0, ""},
      {"upgrade without the secret", upgrade(head("GET", "/ws")), Kind::Refused, 403, forbidden},
      {"upgrade with another parameter", upgrade(head("GET", ws_other)), Kind::Refused, 403, forbidden},
      {"upgrade from another origin", upgrade(head("GET", ws), "http://evil.example"), Kind::Refused, 403,
       "forbidden: cross-origin WebSocket"},
      {"not an upgrade", head("GET", ws), Kind::Refused, 400, "not a WebSocket upgrade request"},
      {"event stream", head("GET", events), Kind::Events, 0, ""},
      {"event stream without the secret", head("GET", "/api/events"), Kind::Refused, 403, forbidden},
      {"event stream from another origin", upgrade(head("GET", events), "http://evil.example"), Kind::Refused, 403,
       forbidden},
  };
  for (const Case& c : cases) {
    Verdict v = gate.check(c.head);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_EQ(v.text, c.text) << c.what;
  }
}

}  // namespace
}  // namespace quorlan::api
