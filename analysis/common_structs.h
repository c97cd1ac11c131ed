// Small value types shared by the tracker and the findings history.
#pragma once

#include <chrono>
#include <cstdint>

// The three enumerations are scoped (Footings::floor, Activity::fallen,
// BedActivity::enterBed1): Footings and BedActivity share the name unknown,
// and floor would clash with the C library's floor().

// Where a person's reference point lies in one cycle.
enum class Footings : int32_t { unknown = 0, floor = 1, bed1 = 2, bed2 = 3, bed3 = 4, exclusion = 5 };

// The classified posture of a person.
enum class Activity : int32_t { unknownActivity = 0, standing = 1, sitting = 2, lying_down = 3, fallen = 4 };

// A bed transition between two consecutive findings.
enum class BedActivity : int32_t {
  enterBed1 = 0,
  exitBed1 = 1,
  enterBed2 = 2,
  exitBed2 = 3,
  enterBed3 = 4,
  exitBed3 = 5,
  unknown = 100
};

// A point in scene time (the platform clock), nanosecond resolution.
using TimeStamp = std::chrono::system_clock::time_point;

struct FPoint {
  float x = 0.0f;
  float y = 0.0f;
};

typedef struct _t_one_centroid {
  int32_t X = 0;
  int32_t Y = 0;
} t_one_centroid;

// An axis-aligned box in image pixels.
typedef struct _rectangle {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t W = 0;
  int32_t H = 0;
  t_one_centroid get_centroid() const { return t_one_centroid{X + W / 2, Y + H / 2}; }
} rectangle;
