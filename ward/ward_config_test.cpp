/*
 * Feeds JSON text straight to the configuration parser and checks both sides of its contract: the
 * values a good document yields and the error a bad one raises. The parser takes the text, a file
 * name and the directory against which relative paths are resolved, so these cases need no file on
 * disk. The loader, which takes a path instead, is tried once with one that does not exist. A
 * refused document must surface as a ConfigError, and for a wrong field its text must quote the
 * field's dotted path.
 */
#include "ward/ward_config.h"

#include <gtest/gtest.h>

namespace {

TEST(WardConfig, DefaultsAndRelativePaths) {
  const ward::Config c = ward::parse_config(
      R"({"mqtt": {"host": "broker.ward", "topic_prefix": "site/ward3/", "credentials_file": "mqtt.pw"},
          "state_dir": "state"})",
      "w.json", "/etc/ward");
  EXPECT_EQ(c.mqtt_host, "broker.ward");
  EXPECT_EQ(c.mqtt_port, 1883);
  // The slash at the end of the prefix is dropped: "site/ward3/" is kept as "site/ward3".
  EXPECT_EQ(c.topic_prefix, "site/ward3");
  EXPECT_EQ(c.http_address, "127.0.0.1");
  EXPECT_EQ(c.http_port, 8090);
  EXPECT_EQ(c.state_dir, "/etc/ward/state");
  // Resolved in two steps: "state" against /etc/ward, then "mqtt.pw" against the state directory
  // that gives, not against /etc/ward itself.
  EXPECT_EQ(c.mqtt_credentials_file, "/etc/ward/state/mqtt.pw");
  EXPECT_EQ(c.http_credentials_file(), "/etc/ward/state/http-credentials");
  EXPECT_TRUE(c.webhook_urls.empty());
  // An absolute state_dir ignores the base directory, and the relative secret file follows it: "k"
  // becomes "/s/k".
  const ward::Config w = ward::parse_config(
      R"({"state_dir": "/s", "webhooks": {"urls": ["https://a.example/h?t=1"], "escalation_urls": ["http://p:81/"],
          "secret_file": "k"}})",
      "w.json", "/etc/ward");
  EXPECT_EQ(w.webhook_urls, std::vector<std::string>{"https://a.example/h?t=1"});
  EXPECT_EQ(w.escalation_urls, std::vector<std::string>{"http://p:81/"});
  EXPECT_EQ(w.webhook_secret_file, "/s/k");
}

TEST(WardConfig, AWrongFieldIsNamed) {
  // The expected text includes both quotes, so "mqtt" for a section of the wrong type is not
  // satisfied by a message about "mqtt.port". For a pair of which one half is given, the field
  // named is the missing half.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state_dir": "s", "mqtt": {"hots": "x"}})", "\"mqtt.hots\""},
      {R"({"state_dir": "s", "htpp": {}})", "\"htpp\""},
      {R"({"state_dir": "s", "mqtt": {"port": 0}})", "\"mqtt.port\""},
      {R"({"state_dir": "s", "mqtt": {"port": "1883"}})", "\"mqtt.port\""},
      {R"({"state_dir": "s", "mqtt": {"host": ""}})", "\"mqtt.host\""},
      {R"({"state_dir": "s", "mqtt": {"topic_prefix": "ward/#"}})", "\"mqtt.topic_prefix\""},
      {R"({"state_dir": "s", "mqtt": []})", "\"mqtt\""},
      {R"({"state_dir": "s", "mqtt": {"protocol": "4"}})", "\"mqtt.protocol\""},
      {R"({"state_dir": "s", "mqtt": {"will_delay_s": 5000}})", "\"mqtt.will_delay_s\""},
      {R"({"state_dir": "s", "http": {"address": "localhost:80"}})", "\"http.address\""},
      {R"({"state_dir": "s", "http": {"port": 70000}})", "\"http.port\""},
      {R"({"state_dir": "s", "http": {"tls_certificate": "c.pem"}})", "\"http.tls_key\""},
      {R"({"state_dir": "s", "http": {"tls_key": "k.pem"}})", "\"http.tls_certificate\""},
      {R"({"state_dir": "s", "http": {"https_port": 0}})", "\"http.https_port\""},
      {R"({"state_dir": "s", "metrics": {"token": "x"}})", "\"metrics.token\""},
      {R"({"state_dir": 3})", "\"state_dir\""},
      {R"({})", "\"state_dir\""},
      {R"({"state_dir": "s", "webhooks": {"urls": ["ftp://x/"], "secret_file": "k"}})", "\"webhooks.urls[0]\""},
      {R"({"state_dir": "s", "webhooks": {"urls": "http://x/", "secret_file": "k"}})", "\"webhooks.urls\""},
      {R"({"state_dir": "s", "webhooks": {"escalation_urls": ["http://x/"]}})", "\"webhooks.secret_file\""},
      {R"({"state_dir": "s", "webhooks": {"url": []}})", "\"webhooks.url\""},
  };
  for (const auto& [json, field] : cases) {
    // The failure is recorded only if the parser returns. An exception of another type is not
    // caught here and fails the test as well.
    try {
      ward::parse_config(json, "w.json", "/");
      ADD_FAILURE() << "accepted " << json;
    } catch (const ward::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ward::parse_config("{\"state_dir\": ", "w.json", "/"), ward::ConfigError);
  // Nesting that would overflow the parser's stack is refused before parsing.
  try {
    // The brackets are also left unclosed, so an ordinary syntax error would be a ConfigError too;
    // only the check of the message shows that the depth was the reason.
    ward::parse_config("{\"state_dir\": \"s\", \"mqtt\": " + std::string(100000, '[') + "}", "w.json", "/");
    ADD_FAILURE() << "accepted a configuration nested 100,000 levels deep";
  } catch (const ward::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("nested more than 64 levels deep"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ward::load_config("/nonexistent/ward.json"), ward::ConfigError);
}

}  // namespace
