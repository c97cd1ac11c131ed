// The status line's text and its place on the overlay; see status_line.h.
#include "output/status_line.h"

#include <sstream>

#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "output/drawing_primitives.h"
#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "output/overlay_manager.h"
#include "settings/parameter_io.h"

// Turns the detection globals into one line of text and a colour, which drawStatusLine then
// measures and draws. composeStatusLine sets the colour itself before anything else, so the
// caller's initial value has no effect.
std::string composeStatusLine(int& colorIndex) {
  colorIndex = White;
  std::ostringstream line;
  if (DetectionProcessing::m_SomeoneHasLeftBed) {
    const int secs = DetectionProcessing::getSecsSinceSomeoneHasLeftBed();
    // Whole minutes, rounded down: 59 still reads as seconds, 119 reads 1 minute.
    if (secs < 60)
      line << "Out of bed " << secs << " seconds.";
    else
      line << "Out of bed " << secs / 60 << " minute/s.";
    // Without an event manager the text stays White.
    if (g_EventManager && g_EventManager->isEventStarted(kEventOutOfBed)) colorIndex = Red;
  } else {
    line << parameter_io::status_to_string(g_StatusCode) << " : " << g_ExecutionTime << " ms. ";
  }
  if (g_DetectionParams.b_DetectPatientOutOfBed) {
    auto count = [](int bed) {
      // Uses find, not operator[], so that drawing adds no entry to the shared map; a bed without
      // an entry counts as 0.
      const auto it = DetectionProcessing::m_BedOccupants.find(bed);
      return it == DetectionProcessing::m_BedOccupants.end() ? 0 : it->second;
    };
    line << " Beds at " << count(1) << ", " << count(2) << ", " << count(3) << ".";
  }
  return line.str();
}

void drawStatusLine(cairo_t* cr, int overlayHeight) {
  int color = White;
  const std::string text = composeStatusLine(color);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  OverlayManager::drawTextNoOutline(cr, text, 10, static_cast<int>(overlayHeight + 5 - extents.height), color);
}
