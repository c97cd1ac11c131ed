/* The program's state towards the camera's service manager: ready when it
 * serves, alive at each analysis cycle (the watchdog's ping: a stalled cycle
 * stops the pings and the manager restarts the program), stopping on its
 * way out. On the host the manager is systemd (sd_notify to NOTIFY_SOCKET);
 * without one each call does nothing. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

/* The program serves (READY=1). */
void cam_service_ready(void);
/* One analysis cycle is done (WATCHDOG=1). */
void cam_service_alive(void);
/* The program stops (STOPPING=1). */
void cam_service_stopping(void);
/* The interval in which the manager expects cam_service_alive, in
 * microseconds; 0 when it watches nothing. */
guint64 cam_service_watchdog_us(void);

G_END_DECLS
