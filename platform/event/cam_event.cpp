/*
 * Keeps a table of declared events and turns each event sent into a change for the MQTT broker,
 * the subscribed listeners and a log file. A caller fills a key/value set and declares it through
 * a handler; later events are checked against that declaration, merged into its values and
 * rendered by describe() as topic, name, active flag and JSON. g_mutex guards the tables of
 * declarations and listeners and is released before any output is called, so a listener may call
 * back into these functions. A handler holds the MQTT bridge from its creation until it is freed,
 * and freeing it undeclares what it still owns.
 */
#include "platform/event/cam_event.h"

#include <json-glib/json-glib.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/event/event_bus.h"
#include "platform/event/event_log.h"
#include "platform/event/alarm_snapshot.h"
#include "platform/event/camera_info.h"
#include "platform/event/mqtt_bridge.h"

G_DEFINE_QUARK(cam-event-error-quark, cam_event_error)

namespace {

// Counted in bytes, not characters, since valid_text uses strlen; a letter such as "é" takes two.
constexpr size_t kMaxTextLength = 4096;

// One key with its value. The pair of key and ns identifies it, and type tells which of the value
// fields counts; the others keep their defaults.
struct Item {
  std::string key;
  std::string ns;  // empty: no name space
  CamEventValueType type = CAM_VALUE_TYPE_STRING;
  gint int_value = 0;
  gboolean bool_value = FALSE;
  gdouble double_value = 0;
  std::string string_value;
  // Puts the item into the "data" object of the JSON; the first boolean item marked so also
  // decides whether the event is active.
  bool data = false;
  std::string key_nice;
  // Display text for the value. On the last topic key it becomes the name of the event.
  std::string value_nice;
};

}  // namespace

// A vector, so items keep the order they were added in. That order decides which boolean is taken
// as the active flag.
struct _CamEventKeyValueSet {
  std::vector<Item> items;
};

// Holds its own copy of the items and a time in microseconds since the Unix epoch.
struct _CamEvent {
  std::vector<Item> items;
  gint64 time_us = 0;
};

// Carries no data of its own: its address is its identity, compared with Declaration::owner.
struct _CamEventHandler {
  int unused = 0;
};

namespace {

// A declared event with its current values. For a stateful one, state is the rendering of items
// and time_us, so the three must change together.
struct Declaration {
  guint id = 0;
  // Not owned. cam_event_handler_free undeclares everything with this owner before it deletes the
  // handler, so the pointer does not outlive it.
  CamEventHandler* owner = nullptr;
  bool stateless = false;
  std::vector<Item> items;
  gint64 time_us = 0;  // of the declaration, then of the last event sent
  // Kept so that undeclaring uses the topic last published and a new event can be compared with
  // the previous active flag.
  camplatform::EventChange state;
};

struct Listener {
  guint id;
  // Shared, so that a listener which unsubscribes itself while running is not destroyed under its
  // own call; the copy made by notify_listeners keeps it alive.
  std::shared_ptr<camplatform::EventListener> fn;
};

// Declarations and listeners are touched from the main loop's thread; the
// mutex keeps snapshots safe from anywhere.
std::mutex g_mutex;
// Ordered by id, which makes event_bus_snapshot list the events in the order they were declared.
std::map<guint, Declaration> g_declarations;
guint g_next_declaration = 1;
std::vector<Listener> g_listeners;
guint g_next_listener = 1;
// Atomic because cam_event_handler_send_event reads it before taking g_mutex.
std::atomic<bool> g_fail_sends{false};

const char* type_name(CamEventValueType t) {
  switch (t) {
    case CAM_VALUE_TYPE_INT: return "int";
    case CAM_VALUE_TYPE_BOOL: return "bool";
    case CAM_VALUE_TYPE_DOUBLE: return "double";
    case CAM_VALUE_TYPE_STRING: return "string";
  }
  return "unknown";
}

// The null test must come before strlen. An empty text passes, so make_item refuses empty keys
// itself.
bool valid_text(const gchar* text) {
  return text && strlen(text) <= kMaxTextLength && g_utf8_validate(text, -1, nullptr);
}

// A null name space and an empty one count as the same: none.
std::string ns_of(const gchar* name_space) { return name_space ? name_space : ""; }

// The pointer leads into the vector and is good only until an item is added to it or removed.
Item* find(std::vector<Item>& items, const std::string& key, const std::string& ns) {
  for (auto& it : items)
    if (it.key == key && it.ns == ns) return &it;
  return nullptr;
}

// Checks key, name space and value, then copies them. *out is written only on success, so a
// caller's item is untouched after an error. The value pointer must point to the C type that type
// names; for a string it is the text itself.
bool make_item(const gchar* key, const gchar* name_space, gconstpointer value, CamEventValueType type, Item* out,
               GError** error) {
  if (!key || !*key || !valid_text(key) || (name_space && !valid_text(name_space))) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "invalid key or name space");
    return false;
  }
  if (!value) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s has no value", key);
    return false;
  }
  Item it;
  it.key = key;
  it.ns = ns_of(name_space);
  it.type = type;
  switch (type) {
    case CAM_VALUE_TYPE_INT: it.int_value = *static_cast<const gint*>(value); break;
    // Any nonzero value becomes TRUE.
    case CAM_VALUE_TYPE_BOOL: it.bool_value = *static_cast<const gboolean*>(value) ? TRUE : FALSE; break;
    case CAM_VALUE_TYPE_DOUBLE: it.double_value = *static_cast<const gdouble*>(value); break;
    case CAM_VALUE_TYPE_STRING:
      if (!valid_text(static_cast<const gchar*>(value))) {
        g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s: value is not a valid text", key);
        return false;
      }
      it.string_value = static_cast<const gchar*>(value);
      break;
    // The type may come from a plain int in an argument list, so values outside the enum can
    // arrive here.
    default:
      g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s: unknown value type %d", key,
                  static_cast<int>(type));
      return false;
  }
  *out = std::move(it);
  return true;
}

// Replacing a value leaves the data mark and the nice names of the old item alone. Sending depends
// on this: the items of an event need no marks, because those of the declaration stay in force.
void put(std::vector<Item>& items, Item it) {
  if (Item* old = find(items, it.key, it.ns)) {
    old->type = it.type;
    old->int_value = it.int_value;
    old->bool_value = it.bool_value;
    old->double_value = it.double_value;
    old->string_value = std::move(it.string_value);
  } else {
    items.push_back(std::move(it));
  }
}

// Makes one level of an MQTT topic: "/" would split it, and "+" and "#" are wildcards that cannot
// be published to. "Fall/Bed" becomes "Fall_Bed", and an empty text becomes "_" so that no level
// is empty.
std::string topic_safe(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '/' || c == '+' || c == '#') c = '_';
  return out.empty() ? "_" : out;
}

// Needs "topic" and at least one digit after it: "topic0" and "topic12" match, "topic" and
// "topicA" do not.
bool is_topic_key(const std::string& key) {
  if (key.size() < 6 || key.compare(0, 5, "topic") != 0) return false;
  for (size_t i = 5; i < key.size(); ++i)
    if (!g_ascii_isdigit(key[i])) return false;
  return true;
}

void add_value(JsonBuilder* b, const Item& it) {
  switch (it.type) {
    case CAM_VALUE_TYPE_INT: json_builder_add_int_value(b, it.int_value); break;
    case CAM_VALUE_TYPE_BOOL: json_builder_add_boolean_value(b, it.bool_value); break;
    case CAM_VALUE_TYPE_DOUBLE: json_builder_add_double_value(b, it.double_value); break;
    case CAM_VALUE_TYPE_STRING: json_builder_add_string_value(b, it.string_value.c_str()); break;
  }
}

// The state of a declaration as the outputs see it.
camplatform::EventChange describe(const Declaration& d) {
  // Reads nothing but d, so cam_event_handler_send_event can render a changed copy before it
  // stores anything.
  camplatform::EventChange c;
  c.declaration = d.id;
  // Topic keys in the order of their number.
  std::map<int, const Item*> topics;
  // Sorting by number and not by text puts topic10 after topic2. The name space is not looked at,
  // so of two keys with the same number the later item is used.
  for (const auto& it : d.items)
    if (is_topic_key(it.key) && it.type == CAM_VALUE_TYPE_STRING) topics[atoi(it.key.c_str() + 5)] = &it;
  // With topic0 "Camera" and topic1 "Fall/Bed" the topic becomes "Camera/Fall_Bed".
  for (const auto& [n, it] : topics) {
    if (!c.topic.empty()) c.topic += '/';
    c.topic += topic_safe(it->string_value);
  }
  if (!topics.empty()) {
    // The last topic level names the event. Its key keeps the raw text, "Fall/Bed" in the example
    // above, while the name prefers the nice name.
    const Item* last = topics.rbegin()->second;
    c.key = last->string_value;
    c.name = last->value_nice.empty() ? last->string_value : last->value_nice;
  } else {
    // Without topic keys the declaration's number stands in for topic, key and name.
    c.topic = std::to_string(d.id);
    c.key = c.topic;
    c.name = c.topic;
  }
  // The first boolean data item decides and the search stops there. Without one, active keeps the
  // default of EventChange.
  for (const auto& it : d.items)
    if (it.data && it.type == CAM_VALUE_TYPE_BOOL) {
      c.active = it.bool_value;
      break;
    }
  c.time_us = d.time_us;
  c.time = cam_clock_iso8601_utc(d.time_us);

  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "event");
  json_builder_add_string_value(b, c.name.c_str());
  json_builder_set_member_name(b, "key");
  json_builder_add_string_value(b, c.key.c_str());
  json_builder_set_member_name(b, "active");
  json_builder_add_boolean_value(b, c.active);
  json_builder_set_member_name(b, "time");
  json_builder_add_string_value(b, c.time.c_str());
  json_builder_set_member_name(b, "declaration");
  json_builder_add_int_value(b, d.id);
  json_builder_set_member_name(b, "topic");
  json_builder_add_string_value(b, c.topic.c_str());
  json_builder_set_member_name(b, "data");
  json_builder_begin_object(b);
  for (const auto& it : d.items)
    if (it.data) {
      json_builder_set_member_name(b, it.key.c_str());
      add_value(b, it);
    }
  // Closes "data"; the next call closes the outer object.
  json_builder_end_object(b);
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  // The generator returns newly allocated text, which is copied into the change and then freed.
  gchar* text = json_generator_to_data(gen, nullptr);
  c.json = text;
  g_free(text);
  return c;
}

std::string log_path() {
  const std::string& dir = camplatform::device_profile_or_exit().state_dir;
  return dir + "/events.jsonl";
}

// Calls the listeners without holding g_mutex, since it is not recursive and a listener may
// subscribe, unsubscribe or send an event itself. It works on a copy of the list, so a listener
// added during the round first hears the next change.
void notify_listeners(const camplatform::EventChange& change) {
  std::vector<Listener> now;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    now = g_listeners;
  }
  for (const auto& l : now) {
    // Looks again before each call: when one listener unsubscribes another in the same round, the
    // other is no longer called.
    bool still = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& x : g_listeners) still = still || x.id == l.id;
    }
    if (still) (*l.fn)(change);
  }
}

// The declaration of that handler, or end() with an error; g_mutex held.
std::map<guint, Declaration>::iterator owned_declaration(CamEventHandler* h, guint declaration, GError** error) {
  auto it = g_declarations.find(declaration);
  // A declaration of another handler gives the same error as one that does not exist.
  if (it == g_declarations.end() || it->second.owner != h) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_NOT_FOUND_ERROR, "no declaration %u of this handler", declaration);
    return g_declarations.end();
  }
  return it;
}

bool check_handler(CamEventHandler* h, GError** error) {
  if (!h) g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "no event handler");
  return h != nullptr;
}

}  // namespace

/* ---- key/value sets ---- */

CamEventKeyValueSet* cam_event_key_value_set_new(void) { return new CamEventKeyValueSet(); }

void cam_event_key_value_set_free(CamEventKeyValueSet* key_value_set) { delete key_value_set; }

// Adding a key that is already in the set replaces its value and keeps its marks. On an error the
// set stays as it was.
gboolean cam_event_key_value_set_add_key_value(CamEventKeyValueSet* key_value_set, const gchar* key,
                                               const gchar* name_space, gconstpointer value,
                                               CamEventValueType value_type, GError** error) {
  if (!key_value_set) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "no key/value set");
    return FALSE;
  }
  Item it;
  if (!make_item(key, name_space, value, value_type, &it, error)) return FALSE;
  put(key_value_set->items, std::move(it));
  return TRUE;
}

// Takes groups of four arguments, key, name space, value pointer and type, ended by a null key. It
// is all or nothing: the items are gathered first and go into the set only when the whole list is
// good.
gboolean cam_event_key_value_set_add_key_values(CamEventKeyValueSet* key_value_set, GError** error, ...) {
  if (!key_value_set) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "no key/value set");
    return FALSE;
  }
  std::vector<Item> added;
  va_list ap;
  va_start(ap, error);
  bool ok = true;
  for (;;) {
    // The list carries no count, so without the closing null pointer this would read past the
    // arguments.
    const gchar* key = va_arg(ap, const gchar*);
    if (!key) break;
    const gchar* name_space = va_arg(ap, const gchar*);
    gconstpointer value = va_arg(ap, gconstpointer);
    auto type = static_cast<CamEventValueType>(va_arg(ap, int));
    Item it;
    if (!make_item(key, name_space, value, type, &it, error)) {
      ok = false;
      break;
    }
    added.push_back(std::move(it));
  }
  // Reached after an error as well, because the loop is left with break; va_end has to run on both
  // paths.
  va_end(ap);
  if (!ok) return FALSE;
  // When a key occurs twice in one call, the later value wins.
  for (auto& it : added) put(key_value_set->items, std::move(it));
  return TRUE;
}

// The key must have been added before. A null set or null key ends in the same "no key" error as
// an unknown one.
gboolean cam_event_key_value_set_mark_as_data(CamEventKeyValueSet* key_value_set, const gchar* key,
                                              const gchar* name_space, GError** error) {
  Item* it = key_value_set && key ? find(key_value_set->items, key, ns_of(name_space)) : nullptr;
  if (!it) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_NOT_FOUND_ERROR, "no key %s in the set", key ? key : "(null)");
    return FALSE;
  }
  it->data = true;
  return TRUE;
}

gboolean cam_event_key_value_set_add_nice_names(CamEventKeyValueSet* key_value_set, const gchar* key,
                                                const gchar* name_space, const gchar* key_nice_name,
                                                const gchar* value_nice_name, GError** error) {
  Item* it = key_value_set && key ? find(key_value_set->items, key, ns_of(name_space)) : nullptr;
  if (!it) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_NOT_FOUND_ERROR, "no key %s in the set", key ? key : "(null)");
    return FALSE;
  }
  // Both names are checked before either is stored, so an error changes nothing. A null name
  // leaves the stored one in place.
  if ((key_nice_name && !valid_text(key_nice_name)) || (value_nice_name && !valid_text(value_nice_name))) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s: nice name is not a valid text", key);
    return FALSE;
  }
  if (key_nice_name) it->key_nice = key_nice_name;
  if (value_nice_name) it->value_nice = value_nice_name;
  return TRUE;
}

/* ---- events ---- */

CamEvent* cam_event_new2(const CamEventKeyValueSet* key_value_set, GDateTime* time_stamp) {
  if (!key_value_set) return nullptr;
  auto* e = new CamEvent();
  // A copy, so the caller may change or free the set afterwards.
  e->items = key_value_set->items;
  // g_date_time_to_unix gives whole seconds, so the microseconds are added: second 100 with 250
  // microseconds gives 100,000,250. Without a time stamp the platform clock is used.
  e->time_us = time_stamp ? g_date_time_to_unix(time_stamp) * G_USEC_PER_SEC + g_date_time_get_microsecond(time_stamp)
                          : cam_clock_realtime_us();
  return e;
}

void cam_event_free(CamEvent* event) { delete event; }

/* ---- handlers ---- */

CamEventHandler* cam_event_handler_new(void) {
  // Each handler takes the bridge once here and gives it back once in cam_event_handler_free.
  auto* h = new CamEventHandler();
  camplatform::mqtt_bridge_acquire();
  return h;
}

void cam_event_handler_free(CamEventHandler* event_handler) {
  if (!event_handler) return;
  // The ids are gathered first because cam_event_handler_undeclare takes g_mutex itself and erases
  // from the map this loop walks over.
  std::vector<guint> owned;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [id, d] : g_declarations)
      if (d.owner == event_handler) owned.push_back(id);
  }
  // Must come before the release below, so that the topics are removed while this handler still
  // holds the bridge.
  for (guint id : owned) cam_event_handler_undeclare(event_handler, id, nullptr);
  camplatform::mqtt_bridge_release();
  delete event_handler;
}

gboolean cam_event_handler_declare(CamEventHandler* event_handler, const CamEventKeyValueSet* key_value_set,
                                   gboolean stateless, guint* declaration, CamDeclarationCompleteCallback callback,
                                   gpointer user_data, GError** error) {
  if (!check_handler(event_handler, error)) return FALSE;
  if (!key_value_set || key_value_set->items.empty()) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "a declaration needs at least one key");
    return FALSE;
  }
  // Copied out under the lock, so that publishing can happen after it is released.
  camplatform::EventChange state;
  guint id = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    id = g_next_declaration++;
    Declaration d;
    d.id = id;
    d.owner = event_handler;
    d.stateless = stateless;
    d.items = key_value_set->items;
    d.time_us = cam_clock_realtime_us();
    d.state = describe(d);
    state = d.state;
    g_declarations[id] = std::move(d);
  }
  // Set before the completion callback is queued, so the caller's variable is filled by the time
  // the callback runs.
  if (declaration) *declaration = id;
  // The declared state replaces whatever an earlier run left on the broker.
  if (!stateless) camplatform::mqtt_bridge_publish(id, state.key, state.name, state.topic, state.json);
  // The callback is called later from the main loop and not from inside this function.
  if (callback) {
    struct Done {
      CamDeclarationCompleteCallback cb;
      guint id;
      gpointer data;
    };
    // The last argument deletes Done when the source is destroyed, which also covers a source
    // removed before it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* done = static_cast<Done*>(p);
          done->cb(done->id, done->data);
          return G_SOURCE_REMOVE;
        },
        new Done{callback, id, user_data}, [](gpointer p) { delete static_cast<Done*>(p); });
  }
  return TRUE;
}

gboolean cam_event_handler_undeclare(CamEventHandler* event_handler, guint declaration, GError** error) {
  if (!check_handler(event_handler, error)) return FALSE;
  std::string topic;
  bool stateless = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = owned_declaration(event_handler, declaration, error);
    if (it == g_declarations.end()) return FALSE;
    // Taken before the erase: the bridge needs the topic, but is called after the lock is
    // released. A stateless declaration was never published, so there is nothing to remove for it.
    topic = it->second.state.topic;
    stateless = it->second.stateless;
    g_declarations.erase(it);
  }
  if (!stateless) camplatform::mqtt_bridge_remove(declaration, topic);
  return TRUE;
}

// Checks the whole event before changing the declaration, so a refused event leaves no partial
// update. The event still belongs to the caller afterwards.
gboolean cam_event_handler_send_event(CamEventHandler* event_handler, guint declaration, CamEvent* event,
                                      GError** error) {
  if (!check_handler(event_handler, error)) return FALSE;
  if (!event) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "no event");
    return FALSE;
  }
  if (g_fail_sends) {
    g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_SEND_ERROR, "sending is switched off");
    return FALSE;
  }
  camplatform::EventChange change;
  bool stateless = false;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = owned_declaration(event_handler, declaration, error);
    if (it == g_declarations.end()) return FALSE;
    Declaration& d = it->second;
    // An event may carry fewer keys than its declaration, but no new ones, and each value must
    // have the declared type.
    for (const auto& e : event->items) {
      const Item* known = find(d.items, e.key, e.ns);
      if (!known) {
        g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_NOT_FOUND_ERROR, "declaration %u has no key %s", declaration,
                    e.key.c_str());
        return FALSE;
      }
      // Sending a topic key again with its declared value is allowed; only a different value or
      // type is refused.
      if (is_topic_key(e.key) && (known->type != e.type || known->string_value != e.string_value)) {
        // The topic names the event; it is fixed by the declaration.
        g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s of declaration %u cannot change",
                    e.key.c_str(), declaration);
        return FALSE;
      }
      if (known->type != e.type) {
        g_set_error(error, CAM_EVENT_ERROR, CAM_EVENT_INVALID_ERROR, "key %s of declaration %u is a %s, not a %s",
                    e.key.c_str(), declaration, type_name(known->type), type_name(e.type));
        return FALSE;
      }
    }
    // The event is merged into a copy. For a stateless declaration that copy is dropped, so each
    // of its events starts again from the declared values.
    Declaration next = d;
    // Keys missing from the event keep their last value: with active false and count 3 declared,
    // an event with only active true gives true and 3.
    for (const auto& e : event->items) put(next.items, e);
    next.time_us = event->time_us;
    change = describe(next);
    stateless = d.stateless;
    // True only on the step from inactive to active. An event that repeats active true is still
    // published and logged, but asks for no new snapshot.
    started = !stateless && change.active && !d.state.active;
    if (!stateless) {
      next.state = change;
      d = std::move(next);
    }
  }
  // Broker, listeners, then the disk: none of them waits for another.
  if (!stateless) camplatform::mqtt_bridge_publish(declaration, change.key, change.name, change.topic, change.json);
  // Stateless events skip the broker but do reach the listeners and the log.
  notify_listeners(change);
  camplatform::event_log_append(log_path(), change.json);
  // Passes the event's own time, because the snapshot accepts only a picture from that moment or
  // later.
  if (started) camplatform::alarm_snapshot_alarm_started(change.time_us);
  return TRUE;
}

void cam_event_report_status(gint code, const gchar* text, gint cycle_ms) {
  camplatform::camera_info_set_status(code, text ? text : "", cycle_ms);
}

void cam_event_report_armed(gboolean fall, gboolean out_of_bed) {
  camplatform::camera_info_set_armed(fall, out_of_bed);
}

/* ---- inside the platform ---- */

namespace camplatform {

guint event_bus_subscribe(EventListener listener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  guint id = g_next_listener++;
  // Appended at the end, so listeners are called in the order they subscribed.
  g_listeners.push_back({id, std::make_shared<EventListener>(std::move(listener))});
  return id;
}

// An unknown id changes nothing. A listener may call this from inside its own call, as g_mutex is
// not held then.
void event_bus_unsubscribe(guint subscription) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_listeners.begin(); it != g_listeners.end(); ++it)
    if (it->id == subscription) {
      g_listeners.erase(it);
      return;
    }
}

// Returns copies of the last stored states. Stateless declarations are left out, since sending
// does not update a state for them.
std::vector<EventChange> event_bus_snapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<EventChange> out;
  for (const auto& [id, d] : g_declarations)
    if (!d.stateless) out.push_back(d.state);
  return out;
}

// While on, cam_event_handler_send_event returns CAM_EVENT_SEND_ERROR before it looks at the
// declaration, so no state changes and nothing is logged.
void event_fail_sends(bool on) { g_fail_sends = on; }

bool event_mqtt_connected() { return mqtt_bridge_connected(); }

bool event_mqtt_flush(int timeout_ms) { return mqtt_bridge_flush(timeout_ms); }

std::string event_log_path() { return log_path(); }

}  // namespace camplatform
