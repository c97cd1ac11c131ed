// The station's notices to receivers outside the ward, against a real
// mosquitto and a receiver on 127.0.0.1 that fails, answers late, is away
// across a station restart and comes back.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event/test_broker.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "tests/support/test_support.h"
#include "ward/ward_station.h"
#include "ward/ward_webhooks.h"

namespace {

// 27 characters, above the minimum of 16. SetUp() writes it with a newline while the checks sign
// without one, so they also cover the trimming in start().
constexpr char kSecret[] = "a-shared-secret-of-the-ward";

// The receiver and the station run on this thread's main context, so a plain sleep would stop them
// both. Ready events are drained, then 5 ms are slept; the condition is tried once more after the
// deadline.
bool turn_until(const std::function<bool()>& pred, int timeout_ms) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  while (g_get_monotonic_time() < end) {
    if (pred()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
  return pred();
}

// What the receiver got: path, body, signature header.
struct Got {
  // The body is kept as received, so its signature can be recomputed; signature is empty when the
  // header was missing.
  std::string path, body, signature;
};

// An HTTP receiver on the default main context. Each request takes the next
// answer of the script (the last one repeats): a status, and a delay before
// it in ms.
struct Receiver {
  struct Answer {
    guint status;
    guint delay_ms;
  };
  SoupServer* server = soup_server_new(nullptr, nullptr);
  int port = 0;
  std::vector<Answer> script{{200, 0}};
  // Grows with each request, so it also counts arrivals, including those whose answer is still
  // held back.
  size_t next = 0;
  std::vector<Got> got;       // every request, answered or not
  std::vector<Got> accepted;  // those answered 2xx
  Receiver() {
    // The null path catches all paths, so /hook and /pager share one server and one script.
    soup_server_add_handler(server, nullptr, on_request, this, nullptr);
    GError* err = nullptr;
    // Port 0 lets the system choose a free one, which is read back from the server's URIs below.
    EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) << (err ? err->message : "");
    GSList* uris = soup_server_get_uris(server);
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Receiver() {
    soup_server_disconnect(server);
    g_object_unref(server);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // What a delayed answer needs once on_request() has returned, with its own copy of the request.
  struct Later {
    Receiver* r;
    SoupServerMessage* msg;
    guint status;
    Got got;
  };
  static void answer(Later* l) {
    soup_server_message_set_status(l->msg, l->status, nullptr);
    // Entered when answered, not on arrival: a held request is in got at once but here only after
    // its delay.
    if (l->status >= 200 && l->status < 300) l->r->accepted.push_back(l->got);
  }
  static gboolean on_later(gpointer data) {
    auto* l = static_cast<Later*>(data);
    answer(l);
    // Comes after the status is set, because it lets libsoup send the response. The unref then
    // returns the reference taken in on_request().
    soup_server_message_unpause(l->msg);
    g_object_unref(l->msg);
    delete l;
    return G_SOURCE_REMOVE;
  }
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    auto* r = static_cast<Receiver*>(self);
    SoupMessageBody* b = soup_server_message_get_request_body(msg);
    const char* sig = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                                   ward::Webhooks::kSignatureHeader);
    Got g{path, std::string(b->data, b->length), sig ? sig : ""};
    r->got.push_back(g);
    // With four answers, requests 0 to 3 take their own and request 4 onwards takes answer 3
    // again.
    const Answer a = r->script[std::min(r->next++, r->script.size() - 1)];
    auto* l = new Later{r, msg, a.status, g};
    if (!a.delay_ms) {
      answer(l);
      delete l;
      return;
    }
    // The message has to outlive this handler until the timer fires, and without the pause libsoup
    // would respond as soon as the handler returns.
    g_object_ref(msg);
    soup_server_message_pause(msg);
    g_timeout_add(a.delay_ms, on_later, l);
  }
};

// Flattens one member to text for comparing. Marker strings stand for bad JSON and for a missing
// member, so a failed check shows what was wrong; an object gives "by " and its by member, as for
// acknowledged.
std::string member(const std::string& json, const char* name) {
  g_autoptr(JsonParser) p = json_parser_new();
  if (!json_parser_load_from_data(p, json.c_str(), -1, nullptr)) return "(not JSON)";
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  if (!json_object_has_member(o, name)) return "(missing)";
  JsonNode* n = json_object_get_member(o, name);
  if (JSON_NODE_HOLDS_NULL(n)) return "null";
  if (JSON_NODE_HOLDS_OBJECT(n)) {
    JsonObject* a = json_node_get_object(n);
    return json_object_has_member(a, "by") ? std::string("by ") + json_object_get_string_member(a, "by") : "{}";
  }
  if (json_node_get_value_type(n) == G_TYPE_BOOLEAN) return json_node_get_boolean(n) ? "true" : "false";
  if (json_node_get_value_type(n) == G_TYPE_STRING) return json_node_get_string(n);
  return std::to_string(json_node_get_int(n));
}

// The history's delivery rows: "kind by".
std::vector<std::string> deliveries(const std::string& db_path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // A second, read-only connection, opened while the station is still running. On failure the list
  // is empty, which the size check in the test catches.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* q = nullptr;
  // The by column holds the receiver text given to Record, so a failed row reads "undelivered",
  // the shown URL and the reason.
  sqlite3_prepare_v2(db, "SELECT kind, by FROM history WHERE kind IN ('delivered','undelivered') ORDER BY id", -1, &q,
                     nullptr);
  while (q && sqlite3_step(q) == SQLITE_ROW)
    out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + " " +
                  reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

// Member order matters: the station is destroyed before the receiver and the broker it talks to,
// and the folder goes last.
struct WardWebhooks : ::testing::Test {
  ostrel_test::TempDir dir{"ward-hooks"};
  int port = event_test::free_port();
  event_test::Broker broker{dir.path(), port};
  Receiver receiver;
  ward::Config config;
  std::unique_ptr<ward::Station> station;
  int payloads = 0;
  void SetUp() override {
    ASSERT_TRUE(broker.start());
    config.mqtt_port = port;
    config.http_port = event_test::free_port();
    config.state_dir = dir.file("state");
    config.station_id = "station-hooks";
    // Long enough for a fall to end before it escalates, short enough to wait for in a test.
    config.escalation_s = 10;
    // The token in the query is there to be looked for in the history later. The two URLs differ,
    // so Webhooks keeps a separate queue and back-off for each.
    config.webhook_urls = {receiver.url("/hook?token=t0ps3cret")};
    config.escalation_urls = {receiver.url("/pager")};
    config.webhook_secret_file = dir.file("secret");
    std::ofstream(config.webhook_secret_file) << kSecret << "\n";
    g_mkdir_with_parents(config.state_dir.c_str(), 0700);
    std::string error;
    // The login used for the acknowledgement over HTTP.
    ASSERT_TRUE(camplatform::HttpCredentials::store_login(config.http_credentials_file(), "nurse", "ostrel",
                                                          "Ward-Test-4411", error))
        << error;
    start();
  }
  // Also called to restart: the same config means the same state directory, with what the last
  // station left there.
  void start() {
    station = std::make_unique<ward::Station>(config, std::string(OSTREL_SOURCE_DIR) + "/ward/web");
    std::string error;
    ASSERT_TRUE(station->start(error)) << error;
  }
  // The payload goes through a file of its own, so its JSON quotes need no shell escaping.
  // Retained (-r), so the broker hands the last message of a topic to later subscribers too.
  void pub(const std::string& topic, const std::string& payload) {
    const std::string f = dir.file("pub-" + std::to_string(payloads++));
    std::ofstream(f, std::ios::binary) << payload;
    ASSERT_TRUE(event_test::run("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -r -t '" +
                                topic + "' -f '" + f + "'"));
  }
  void fall(const std::string& camera, bool active) {
    const std::string a = active ? "true" : "false";
    pub("ostrel/" + camera + "/event/AppPlatform/OstrelApplication/FallDetected",
        "{\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":" + a + ",\"time\":\"" +
            ward::iso_time(g_get_real_time()) + "\",\"data\":{\"active\":" + a + "}}");
  }
  // The room name differs from the camera id ("Room cam-1" for cam-1), so a check can tell which
  // of the two a notice carries.
  void online(const std::string& camera) {
    pub("ostrel/" + camera + "/status", "online");
    pub("ostrel/" + camera + "/info", "{\"camera_id\":\"" + camera + "\",\"room\":\"Room " + camera +
                                          "\",\"status\":{\"code\":200,\"text\":\"AI\"},\"cycle_ms\":300}");
  }
  // Kind and status of the requests to one path, in the order of the list.
  std::vector<std::string> kinds(const std::vector<Got>& list, const std::string& path = "/hook") const {
    std::vector<std::string> out;
    for (const Got& g : list)
      if (g.path == path) out.push_back(member(g.body, "kind") + " " + member(g.body, "status"));
    return out;
  }
};

// The first notice fails at about 0 s and 1 s, is posted again at about 3 s after back-offs of 1 s
// and 2 s, and is accepted at about 6 s. That leaves time to end the fall before it escalates at
// 10 s.
TEST_F(WardWebhooks, EveryAlarmChangeReachesAReceiverThatFailsAndAnswersLateSignedInOrderAndRecorded) {
  // Refused twice, then one answer 3 s late, then at once.
  receiver.script = {{500, 0}, {503, 0}, {200, 3000}, {200, 0}};
  online("cam-1");
  fall("cam-1", true);
  // Three arrivals mean that the third attempt is in and its answer is being held.
  ASSERT_TRUE(turn_until([&] { return receiver.next >= 3; }, 20000)) << "the third attempt did not come";
  // While the receiver holds its answer, the broker's messages are taken.
  online("cam-2");
  fall("cam-2", true);
  // The notice for cam-2 waits behind cam-1's in the /hook queue, so it arrives only after the
  // held answer; 10 s cover the 3 s delay.
  ASSERT_TRUE(turn_until(
      [&] {
        for (const Got& g : receiver.got)
          if (member(g.body, "camera_id") == "cam-2") return true;
        return false;
      },
      10000))
      << "a late receiver held up the station";
  // Has to be taken before cam-1's 10 s are over, as the order checked below is start, end,
  // escalate.
  fall("cam-1", false);
  // Unacknowledged for escalation_s: to the pager as well.
  ASSERT_TRUE(turn_until([&] { return !kinds(receiver.accepted, "/pager").empty(); }, 30000));
  // Counts both queues, so the /hook copy of the escalation is in as well.
  ASSERT_TRUE(turn_until([&] { return station->webhooks_waiting() == 0; }, 20000));

  // The first notice, as delivered.
  const Got& first = receiver.accepted.front();
  EXPECT_EQ(member(first.body, "kind"), "start");
  EXPECT_EQ(member(first.body, "status"), "firing");
  EXPECT_EQ(member(first.body, "camera_id"), "cam-1");
  // The room's name once its info has come (the camera id before).
  EXPECT_TRUE(member(receiver.accepted.back().body, "room") == "Room cam-1") << receiver.accepted.back().body;
  EXPECT_EQ(member(first.body, "event"), "Fall Detected");
  EXPECT_EQ(member(first.body, "endsAt"), "null");
  EXPECT_EQ(member(first.body, "acknowledged"), "null");
  // rfind() from position 0 tests for a prefix; the rest of the id is left open.
  EXPECT_EQ(member(first.body, "alarm_id").rfind("cam-1:FallDetected:", 0), 0u) << first.body;
  EXPECT_NE(member(first.body, "startsAt"), "(missing)");
  // Runs over refused requests too: each retry must carry a valid signature.
  for (const Got& g : receiver.got) EXPECT_EQ(g.signature, ward::Webhooks::sign(kSecret, g.body));
  EXPECT_NE(ward::Webhooks::sign(kSecret, first.body), ward::Webhooks::sign("another-secret-entirely", first.body));
  // In order per receiver: cam-1's end after its start, and the end still
  // firing (ended, not acknowledged).
  std::vector<std::string> cam1;
  for (const Got& g : receiver.accepted)
    if (g.path == "/hook" && member(g.body, "camera_id") == "cam-1" && member(g.body, "event") == "Fall Detected")
      cam1.push_back(member(g.body, "kind") + " " + member(g.body, "status") + " " +
                     (member(g.body, "endsAt") == "null" ? "open" : "ended"));
  // Stops the test here if notices are missing, as the indexing below would run past the end.
  ASSERT_GE(cam1.size(), 3u);
  EXPECT_EQ(cam1[0], "start firing open");
  EXPECT_EQ(cam1[1], "end firing ended");
  EXPECT_EQ(cam1[2], "escalate firing ended");
  // Each failure and each delivery in the history, the receiver's token not.
  const auto rows = deliveries(config.state_dir + "/ward-history.sqlite");
  ASSERT_GE(rows.size(), 3u);
  const std::string hook = receiver.url("/hook");
  // The three rows belong to one notice, two failures and its delivery. hook has no query, so
  // equality also proves that the token was cut.
  EXPECT_EQ(rows[0], "undelivered " + hook + ": HTTP 500");
  EXPECT_EQ(rows[1], "undelivered " + hook + ": HTTP 503");
  EXPECT_EQ(rows[2], "delivered " + hook);
  for (const auto& r : rows) EXPECT_EQ(r.find("t0ps3cret"), std::string::npos) << r;

  // Acknowledged: resolved, by whom.
  const std::string id = member(first.body, "alarm_id");
  // The id and this count are taken before the loop turns again: new entries may move the vector's
  // elements, and first refers into it.
  const size_t before = receiver.accepted.size();
  ostrel_test::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(station->http_port()) + "/api/ack";
  req.user = "nurse";
  req.password = "Ward-Test-4411";
  req.content_type = "application/json";
  req.body = "{\"alarm_id\":\"" + id + "\"}";
  ASSERT_EQ(ostrel_test::http_fetch(req).status, 200u);
  // Both halves are needed: the queues may be empty before the ack notice is made, and an
  // acceptance alone does not show that they have drained.
  ASSERT_TRUE(turn_until([&] { return receiver.accepted.size() > before && station->webhooks_waiting() == 0; }, 10000));
  const Got& ack = receiver.accepted.back();
  EXPECT_EQ(member(ack.body, "kind"), "ack");
  EXPECT_EQ(member(ack.body, "status"), "resolved");
  EXPECT_EQ(member(ack.body, "acknowledged"), "by nurse");
}

// Relies on the queue folder in the state directory, the only place where the first station's
// notice outlives it.
TEST_F(WardWebhooks, NoticesWaitingForAnAbsentReceiverAreSentAfterAStationRestart) {
  receiver.script = {{503, 0}};
  online("cam-3");
  fall("cam-3", true);
  ASSERT_TRUE(turn_until([&] { return receiver.next >= 1; }, 10000));
  // Holds whether the refusal has been handled yet or not, since a notice stays queued both in
  // flight and during its back-off.
  ASSERT_EQ(station->webhooks_waiting(), 1u);
  // Takes the back-off timer with it; the notice's file stays.
  station.reset();
  // Back, and a new station on the same state directory.
  receiver.script = {{200, 0}};
  const size_t before = receiver.accepted.size();
  start();
  // The back-off is not stored, so the new station posts the notice without waiting out the old
  // delay.
  ASSERT_TRUE(turn_until([&] { return receiver.accepted.size() > before && station->webhooks_waiting() == 0; }, 15000));
  // The first one accepted after the restart, hence the notice from the queue.
  const Got& g = receiver.accepted[before];
  EXPECT_EQ(member(g.body, "kind"), "start");
  EXPECT_EQ(member(g.body, "camera_id"), "cam-3");
  EXPECT_EQ(g.signature, ward::Webhooks::sign(kSecret, g.body));
}

TEST_F(WardWebhooks, AStationWithoutItsSecretDoesNotStart) {
  // Frees the HTTP port and the state directory, so that the missing secret is what stops the
  // second station.
  station.reset();
  config.webhook_secret_file = dir.file("missing");
  // Built directly, because the fixture's start() asserts success. The webhook URLs are still
  // configured, which is what makes the secret necessary.
  ward::Station s(config, std::string(OSTREL_SOURCE_DIR) + "/ward/web");
  std::string why;
  EXPECT_FALSE(s.start(why));
  // The reason must say what is wrong without giving away the secret's text.
  EXPECT_NE(why.find("secret"), std::string::npos) << why;
  EXPECT_EQ(why.find(kSecret), std::string::npos);
}

}  // namespace
