/*
 * Reports the program's state to systemd through sd_notify; a watchdog that is off or cannot be
 * queried reads as 0.
 */
#include "platform/service/cam_service.h"

#include <systemd/sd-daemon.h>

void cam_service_ready(void) { sd_notify(0, "READY=1"); }

void cam_service_alive(void) { sd_notify(0, "WATCHDOG=1"); }

void cam_service_stopping(void) { sd_notify(0, "STOPPING=1"); }

guint64 cam_service_watchdog_us(void) {
  uint64_t us = 0;
  return sd_watchdog_enabled(0, &us) > 0 ? us : 0;
}
