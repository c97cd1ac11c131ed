/*
 * Declares named events with the platform and reports when each becomes active or inactive.
 * addEvent has to come first: it declares the event and files its declaration ID and a cleared
 * started flag under the name, which later calls must spell the same way. sendEventStarted and
 * sendEventStopped send only when that flag has to change, and change it only after a successful
 * send, so a failed one is tried again at the next call. An ID of 0 stands for an event that is
 * not declared.
 */
#include "output/events/event_manager.h"

#include <syslog.h>

#include <cctype>

#include "platform/clock/cam_clock.h"

// Null until an instance is assigned, so users have to wait for that.
EventManager* g_EventManager = nullptr;

namespace {

// The event's time stamp: scene time of the platform clock, local zone.
GDateTime* event_time_stamp() {
  const gint64 us = cam_clock_realtime_us();
  gint64 secs = us / G_USEC_PER_SEC;
  gint64 rest = us % G_USEC_PER_SEC;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1 us becomes
  // second -1 plus 999999 us.
  if (rest < 0) {
    rest += G_USEC_PER_SEC;
    --secs;
  }
  // GLib takes whole seconds here, so the microseconds are added in a second step. The caller owns
  // the result, which is null if the time cannot be represented.
  GDateTime* whole = g_date_time_new_from_unix_local(secs);
  if (!whole) return nullptr;
  GDateTime* stamp = g_date_time_add(whole, rest);
  g_date_time_unref(whole);
  return stamp;
}

}  // namespace

EventManager::EventManager() {
  m_pHandler = cam_event_handler_new();
  syslog(LOG_INFO, "EventManager constructor");
}

EventManager::~EventManager() {
  syslog(LOG_INFO, "EventManager destructor called");
  // The declarations are withdrawn while the handler still exists. A failure is only logged, so
  // the rest are still undeclared.
  for (const auto& [name, id] : m_eventDeclarationIDs) {
    syslog(LOG_INFO, "EventManager undeclaring event %s : DeclarationID=%d", name.c_str(), id);
    if (cam_event_handler_undeclare(m_pHandler, id, nullptr))
      syslog(LOG_INFO, "EventManager destructor successfully undeclared event %s : DeclarationID=%d", name.c_str(),
             id);
    else
      syslog(LOG_INFO, "EventManager destructor failed to undeclare event %s : DeclarationID=%d", name.c_str(), id);
  }
  syslog(LOG_INFO, "Going to free the event handler");
  cam_event_handler_free(m_pHandler);
  syslog(LOG_INFO, "EventManager destructor complete");
}

// Keeps ASCII letters and digits only: "Door 2: open" becomes "Door2open". Names that differ only
// in other characters, such as "A-1" and "A1", share a key and so a topic.
std::string EventManager::friendlyToKey(const std::string& name) {
  std::string key;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) key += c;
  return key;
}

void EventManager::addEvent(const std::string& name) {
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  const std::string key = friendlyToKey(name);
  // The declared state starts inactive, matching the cleared flag in registerEvent.
  gboolean initial = FALSE;
  if (!cam_event_key_value_set_add_key_values(set, nullptr,                                    //
                                              "topic0", "tnscam", "AppPlatform", CAM_VALUE_TYPE_STRING,  //
                                              "topic1", "tnscam", "OstrelApplication", CAM_VALUE_TYPE_STRING,
                                              "topic2", "tnscam", key.c_str(), CAM_VALUE_TYPE_STRING,  //
                                              "active", nullptr, &initial, CAM_VALUE_TYPE_BOOL,        //
                                              nullptr)) {
    syslog(LOG_ERR, "Error creating key value set for event %s", name.c_str());
    cam_event_key_value_set_free(set);
    return;
  }
  cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
  // The key has lost spaces and punctuation, so the full name is attached for display.
  cam_event_key_value_set_add_nice_names(set, "topic2", "tnscam", "Ostrel", name.c_str(), nullptr);

  guint declarationID = 0;
  if (cam_event_handler_declare(m_pHandler, set, FALSE, &declarationID, nullptr, nullptr, nullptr)) {
    syslog(LOG_INFO, "Successfully declared event %s. Declaration ID=%d", name.c_str(), declarationID);
  } else {
    syslog(LOG_ERR, "Failed to declare event %s", name.c_str());
    declarationID = 0;
  }
  // A failed declaration is registered as well, with ID 0, and sendEvent then refuses it.
  registerEvent(name, declarationID);
  cam_event_key_value_set_free(set);
}

void EventManager::registerEvent(const std::string& name, unsigned declarationID) {
  m_eventDeclarationIDs[name] = declarationID;
  m_eventStarted[name] = false;
  syslog(LOG_INFO, "EventManager registering event %s to DeclarationID=%d", name.c_str(), declarationID);
}

// An unknown name yields 0, the mark for undeclared, and the lookup adds an entry for it.
unsigned EventManager::getDeclarationID(const std::string& name) { return m_eventDeclarationIDs[name]; }

bool EventManager::isEventStarted(const std::string& name) { return m_eventStarted[name]; }

void EventManager::sendEventStarted(const std::string& name) {
  if (m_eventStarted[name]) return;
  syslog(LOG_INFO, "Starting event %s", name.c_str());
  if (sendEvent(name, true)) m_eventStarted[name] = true;
}

void EventManager::sendEventStopped(const std::string& name) {
  // An event that was never started, or is unknown, sends nothing.
  if (!m_eventStarted[name]) return;
  syslog(LOG_INFO, "Stopping event %s", name.c_str());
  if (sendEvent(name, false)) m_eventStarted[name] = false;
}

bool EventManager::sendEvent(const std::string& name, bool active) {
  const unsigned id = getDeclarationID(name);
  if (id == 0) {
    syslog(LOG_ERR, "No declaration for event %s", name.c_str());
    return false;
  }
  // Only the changing value is set here; the declaration ID ties it to the topics given in
  // addEvent.
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  const gboolean activeValue = active ? 1 : 0;
  if (!cam_event_key_value_set_add_key_value(set, "active", nullptr, &activeValue, CAM_VALUE_TYPE_BOOL, nullptr)) {
    syslog(LOG_ERR, "Failed to add active key value to event %s", name.c_str());
    cam_event_key_value_set_free(set);
    return false;
  }
  GDateTime* stamp = event_time_stamp();
  CamEvent* event = cam_event_new2(set, stamp);
  if (stamp) g_date_time_unref(stamp);
  const bool sent = cam_event_handler_send_event(m_pHandler, id, event, nullptr);
  if (!sent) syslog(LOG_ERR, "Failed to send event %s activeValue=%d", name.c_str(), activeValue);
  cam_event_key_value_set_free(set);
  cam_event_free(event);
  return sent;
}
