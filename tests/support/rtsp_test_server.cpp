// A camera's RTSP server for tests: serves an H.264 recording (MP4) at
// rtsp://127.0.0.1:PORT/room with gst-rtsp-server, from its start for each
// client. Prints "serving" once it listens and "SETUP <Transport header>"
// for each stream a client sets up, on standard error.
//
//   ostrel-rtsp-test-server PORT FILE
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void on_setup_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  gchar* transport = nullptr;
  if (ctx->request && gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &transport, 0) == GST_RTSP_OK)
    fprintf(stderr, "SETUP %s\n", transport);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "setup-request", G_CALLBACK(on_setup_request), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: ostrel-rtsp-test-server PORT FILE\n");
    return 2;
  }
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, argv[1]);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gchar* location = g_strescape(argv[2], nullptr);
  const std::string launch = std::string("( filesrc location=\"") + location +
                             "\" ! qtdemux ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 )";
  g_free(location);
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/room", factory);
  g_object_unref(mounts);
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    fprintf(stderr, "ostrel-rtsp-test-server: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  fprintf(stderr, "serving\n");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
