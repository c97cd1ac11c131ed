// Publishes the application's alarms as stateful events of the platform's
// event service. Each event is declared once by its display name and then
// sent only when its state flips.
#pragma once

#include <map>
#include <string>

#include "platform/event/cam_event.h"

class EventManager {
 public:
  EventManager();
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Declares the event "name" (stateful, data key "active", initially false).
  void addEvent(const std::string& name);
  // Records a declaration and marks the event not started.
  void registerEvent(const std::string& name, unsigned declarationID);
  // The declaration of the event, 0 when there is none.
  unsigned getDeclarationID(const std::string& name);

  // Sends "active" = true unless the event is started. The event counts as
  // started only once the send succeeded, so a failed send is tried again
  // on the next call.
  void sendEventStarted(const std::string& name);
  // Sends "active" = false if the event is started; on a failed send the
  // event stays started and the next call tries again.
  void sendEventStopped(const std::string& name);
  bool isEventStarted(const std::string& name);

  // The event key: the ASCII letters and digits of the name, in order.
  static std::string friendlyToKey(const std::string& name);

 private:
  // Sends one state change; true when the platform took it.
  bool sendEvent(const std::string& name, bool active);

  CamEventHandler* m_pHandler = nullptr;
  std::map<std::string, unsigned> m_eventDeclarationIDs;
  std::map<std::string, bool> m_eventStarted;
};

// The application's event publisher; created at start-up, never deleted.
extern EventManager* g_EventManager;
