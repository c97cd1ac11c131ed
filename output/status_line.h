// The status line at the bottom of every overlay.
//
// Takes: the out-of-bed state and the bed occupants of the detection
//        processing, the state of the event "Patient Out of Bed", the status
//        code and the last cycle's duration, and whether out-of-bed detection
//        is on (g_DetectionParams.b_DetectPatientOutOfBed).
// Gives: the line's text and colour index (composeStatusLine); the line drawn
//        at the bottom of an overlay in its current font (drawStatusLine).
#pragma once

#include <cairo.h>

#include <string>

// "Out of bed 42 seconds." (red while the event is started) or
// "AI : 87 ms. ", then " Beds at 0, 1, 0." when out-of-bed detection is on.
std::string composeStatusLine(int& colorIndex);
// The line at x = 10 with its baseline at overlayHeight + 5 - the text's
// height; overlayHeight is the overlay's height as drawn (on a turned stream
// the stream's width).
void drawStatusLine(cairo_t* cr, int overlayHeight);
