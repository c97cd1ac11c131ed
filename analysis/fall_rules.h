// The two parts of the fall decision that are the package's choice, and
// the picture they are measured in. docs/rooms.md has the measurements that
// chose them; the rules as first described stay available (specified()).
#pragma once

#include "pose/skeleton.h"
#include "video/picture_area.h"

// What must keep clear of the picture's border band for a finding to count
// towards a fall.
enum class EdgeBand {
  box,    // the whole bounding box (every keypoint but the arms)
  torso,  // the superior point and the hip centre only: legs or a head the
          // picture cuts off do not hide a body lying in view
};

struct FallRules {
  EdgeBand edge = EdgeBand::torso;
  // The 0.6 m minimum floor length of lying down holds only for a body
  // wholly in view (its box clear of the border band); the floor length of a
  // body the picture cuts is the part in view, short of the body.
  bool minimumLengthInViewOnly = true;
  // The border band runs along the camera's picture (inside the black bands
  // of a picture of another aspect), not along the analysis frame.
  bool bandAlongThePicture = true;

  static FallRules package() { return {}; }
  static FallRules specified() { return {EdgeBand::box, false, false}; }
};

extern FallRules g_FallRules;

// The camera's picture within the analysis frame in the current cycle, set
// by the cycle from the frame source; empty before the first frame, when
// the whole analysis frame (g_StreamWidth x g_StreamHeight) is meant.
extern PictureArea g_PictureArea;
PictureArea analysisPicture();
// What the border band runs along by g_FallRules: the picture or the frame.
PictureArea edgeBandArea();

// The finding's skeleton is in the border band by g_FallRules.edge.
bool nearPictureEdge(const Skeleton& s);
// Floor length (metres) in the range of a person lying down, by g_FallRules.
bool lyingFloorLength(float metres, const Skeleton& s);
