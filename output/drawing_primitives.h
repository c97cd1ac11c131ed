// The palette, the checkered fills and the mapping of the overlay drawings.
//
// Takes: a cairo context on one stream's overlay; colour indices; for the
//        mapping, the stream's size, rotation and mirroring and the analysis
//        image size (g_StreamWidth, g_StreamHeight).
// Gives: PaletteColors, the colour index of every drawing; the checkered
//        tile patterns; RenderingContext, the mapping from analysis-image
//        pixels to one stream's overlay. The primitives themselves
//        (OverlayManager::usePaletteColor, drawLine, drawCross, drawCircle,
//        drawRectangle, drawText, drawTextNoOutline, in overlay pixels or
//        through a RenderingContext, and makeRenderingContext) are members of
//        OverlayManager (overlay_manager.h), defined in drawing_primitives.cpp.
#pragma once

#include <cairo.h>

#include "pose/skeleton.h"

enum PaletteColors {
  Black = 0,
  Red = 1,
  Green = 2,
  Blue = 3,
  Yellow = 4,
  White = 5,
  Orange = 6,
  CornflowerBlue = 7,
  Gray = 8
};

// Mapping from analysis-image coordinates to one stream's overlay.
typedef struct _RenderingContext {
  cairo_t* pCairo = nullptr;
  float epsilon = 0.0f;  // analysis columns cut off on the left
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  bool isMirrored = false;
  int mirrorWidth = 0;  // the overlay's last column
} RenderingContext;

// An 8 x 8 tile pattern, repeated: the colour's checkerboard (red, green,
// yellow, orange; gray for any other index). The caller destroys it.
cairo_pattern_t* getCheckeredPattern(int colorIndex);
// Twice as wide, same height, same centre.
BoundingBox getAnonymizedBoundingBox(const BoundingBox& box);
