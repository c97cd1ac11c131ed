// Gives each person a stable identifier from one cycle to the next: greedy
// matching of superior points to the people already followed, new
// identifiers for the rest, and a patience of a few missed cycles.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "analysis/common_structs.h"
#include "pose/skeleton.h"

using t_rectangle_list = std::vector<rectangle>;
using t_IDs = std::vector<int32_t>;
using t_distances_for_one_object = std::vector<float>;
using t_all_distances = std::vector<t_distances_for_one_object>;
using t_skeleton_objects_map = std::map<int32_t, Skeleton>;
using t_disappeared_map = std::map<int32_t, int32_t>;
using t_objects_map = std::map<int32_t, rectangle>;

class tracker {
 public:
  tracker() = default;

  // Restarts the identifiers at 0 and sets the patience. Returns 0.
  int init(int i_MaxDisappeared);
  void set_max_disappeared(int i_MaxDisappeared);
  // One tracking step; every followed object with its latest skeleton,
  // including those missed in this step.
  t_skeleton_objects_map track_skeletons(const Skeletons& skeletons);

  // Row r, column c: distance from existing[r] to inputs[c].
  static float compute_distance(const Skeleton& a, const Skeleton& b);
  static float compute_distance(const rectangle& a, const rectangle& b);
  static t_all_distances compute_all_distances(const Skeletons& existing, const Skeletons& inputs);
  static t_all_distances compute_all_distances(const t_rectangle_list& existing, const t_rectangle_list& inputs);
  // Rows ordered by their smallest value (ties: lower row first).
  static t_IDs min_argsort(const t_all_distances& D);
  // For each row of rowsOrder, the column of that row's smallest value
  // (ties: lower column first).
  static t_IDs argmin_rows(const t_all_distances& D, const t_IDs& rowsOrder);

 private:
  void register_one(const Skeleton& skeleton);
  void register_new_objects(const Skeletons& skeletons);
  void de_register_one(int32_t id);
  t_IDs list_object_keys() const;
  Skeletons list_object_values() const;
  void no_detections();

  t_skeleton_objects_map m_Objects;
  t_disappeared_map m_Disappeared;
  int32_t m_NextObjectId = 0;
  int32_t m_MaxDisappeared = 0;
};

extern tracker g_Tracker;
