// Findings rendering: OverlayManager::renderCallback, called by the overlay
// service for every stream the overlay is attached to on each redraw.
//
// Takes: the stream being painted (size, rotation, mirroring) and its cairo
//        context; the stream sizes of g_OverlayInfo; the latest finding of
//        every tracked person (g_findingsHistory); the calibration stakes
//        (g_calibrator); the user circles; the analysis image size.
// Gives: on the application, overlay and anonymized streams of this overlay,
//        the people (person_drawing.h), the status line (status_line.h), the
//        stakes with the centre cross when they are shown, and the user
//        circles. Other streams and other overlays are left untouched.
#include <cairo.h>

#include <algorithm>

#include "analysis/FindingsHistory.h"
#include "app/state/app_state.h"
#include "geometry/Calibrator.h"
#include "output/overlay_manager.h"
#include "output/person_drawing.h"
#include "output/status_line.h"
#include "video/ImageFrameSource.h"

void OverlayManager::renderCallback(gpointer rendering_context, gint inOverlayID, camoverlay_stream_data* stream,
                                    camoverlay_position_type postype, gfloat overlay_x, gfloat overlay_y,
                                    gint inOverlayWidth, gint inOverlayHeight, gpointer user_data) {
  if (!rendering_context || !stream || inOverlayID != m_OverlayID) return;
  // A picture for the platform to hand out (the ward's alarm snapshot) is
  // drawn as the anonymized stream is.
  const StreamType type =
      stream->type == CAMOVERLAY_STREAM_SNAPSHOT
          ? AnonymizedStream
          : g_OverlayInfo.getStreamType(static_cast<unsigned>(stream->width), static_cast<unsigned>(stream->height));
  if (type == OtherStream) return;
  // This stream's people are drawn behind boxes: the platform may hand its
  // picture out where the plain video must not go (the ward's snapshot).
  if (type == AnonymizedStream) camoverlay_mark_anonymized(stream->id);
  cairo_t* cr = static_cast<cairo_t*>(rendering_context);

  cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
  const int minDim = std::min(stream->width, stream->height);
  const int lineWidth = std::max(3, static_cast<int>(minDim * 0.005));
  const int fontSize = std::max(16, static_cast<int>(minDim * 0.03));
  cairo_select_font_face(cr, "cursive", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, fontSize);
  const bool isPortrait = isQuarterTurn(stream->rotation);

  const RenderingContext ctx = makeRenderingContext(cr, *stream);

  for (int id : g_findingsHistory.getIDs()) drawPerson(ctx, g_findingsHistory.getLatestFinding(id), type, lineWidth);

  drawStatusLine(cr, isPortrait ? stream->width : stream->height);

  if (g_calibrator.shouldRender()) {
    drawCross(ctx, g_StreamWidth / 2, g_StreamHeight / 2, White, 3, 10);
    for (Calibrator::Corner corner :
         {Calibrator::TopLeft, Calibrator::TopRight, Calibrator::BottomLeft, Calibrator::BottomRight}) {
      int x0, y0, x1, y1;
      if (g_calibrator.getStakeScreenCoordinates(corner, x0, y0, x1, y1)) drawLine(ctx, x0, y0, x1, y1, White, 3);
    }
  }

  for (int i = 0; i < g_nUserCircles; ++i) {
    const UserCircle& c = g_UserCircles[i];
    drawCircle(ctx, c.cx, c.cy, c.colorIndex, c.lineWidth, c.radius);
  }
}
