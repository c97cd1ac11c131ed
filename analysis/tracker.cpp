/*
 * Pairs the people already followed with the skeletons of a new cycle by nearest superior point,
 * closest pairs first. track_skeletons() builds a distance table with one row per followed object
 * and one column per input, has min_argsort() order the rows and argmin_rows() name each row's
 * column, then updates, ages or registers. m_Objects and m_Disappeared hold the same identifiers,
 * so entries are added and erased in both together. Dropping an object also removes its entries
 * from g_findingsHistory.
 */
#include "analysis/tracker.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "analysis/FindingsHistory.h"

tracker g_Tracker;

namespace {

float centre_distance(int32_t ax, int32_t ay, int32_t bx, int32_t by) {
  // Widening to 64 bits before subtracting keeps coordinates of opposite sign and large size from
  // overflowing int32_t.
  const double dx = static_cast<double>(int64_t{ax} - bx);
  const double dy = static_cast<double>(int64_t{ay} - by);
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// The strict comparison keeps the first of equal values: {5, 1, 1} gives 1. An empty row would
// give 0, which is no valid column, so callers test for that first.
size_t row_argmin(const t_distances_for_one_object& row) {
  size_t best = 0;
  for (size_t c = 1; c < row.size(); ++c)
    if (row[c] < row[best]) best = c;
  return best;
}

}  // namespace

int tracker::init(int i_MaxDisappeared) {
  m_NextObjectId = 0;
  m_MaxDisappeared = i_MaxDisappeared;
  return 0;
}

void tracker::set_max_disappeared(int i_MaxDisappeared) { m_MaxDisappeared = i_MaxDisappeared; }

void tracker::register_one(const Skeleton& skeleton) {
  m_Objects[m_NextObjectId] = skeleton;
  m_Disappeared[m_NextObjectId] = 0;
  // The counter only moves forward here, so a dropped identifier is not handed out again until
  // init() restarts it.
  ++m_NextObjectId;
}

void tracker::register_new_objects(const Skeletons& skeletons) {
  for (const Skeleton& s : skeletons) register_one(s);
}

void tracker::de_register_one(int32_t id) {
  m_Objects.erase(id);
  m_Disappeared.erase(id);
  g_findingsHistory.remove(id);
}

// The map iterates in ascending key order, so position r here and in list_object_values() means
// the same object as long as m_Objects is unchanged between the two calls.
t_IDs tracker::list_object_keys() const {
  t_IDs keys;
  for (const auto& [id, s] : m_Objects) keys.push_back(id);
  return keys;
}

Skeletons tracker::list_object_values() const {
  Skeletons values;
  for (const auto& [id, s] : m_Objects) values.push_back(s);
  return values;
}

void tracker::no_detections() {
  // Identifiers are collected first because de_register_one() erases from the map this loop walks.
  // With a limit of 2, an object survives misses 1 and 2 and goes on the third.
  t_IDs dropped;
  for (auto& [id, misses] : m_Disappeared)
    if (++misses > m_MaxDisappeared) dropped.push_back(id);
  for (int32_t id : dropped) de_register_one(id);
}

float tracker::compute_distance(const Skeleton& a, const Skeleton& b) {
  return centre_distance(a.superior.x, a.superior.y, b.superior.x, b.superior.y);
}

float tracker::compute_distance(const rectangle& a, const rectangle& b) {
  const t_one_centroid ca = a.get_centroid(), cb = b.get_centroid();
  return centre_distance(ca.X, ca.Y, cb.X, cb.Y);
}

t_all_distances tracker::compute_all_distances(const Skeletons& existing, const Skeletons& inputs) {
  t_all_distances D(existing.size());
  for (size_t r = 0; r < existing.size(); ++r) {
    D[r].reserve(inputs.size());
    for (const Skeleton& in : inputs) D[r].push_back(compute_distance(existing[r], in));
  }
  return D;
}

t_all_distances tracker::compute_all_distances(const t_rectangle_list& existing, const t_rectangle_list& inputs) {
  t_all_distances D(existing.size());
  for (size_t r = 0; r < existing.size(); ++r) {
    D[r].reserve(inputs.size());
    for (const rectangle& in : inputs) D[r].push_back(compute_distance(existing[r], in));
  }
  return D;
}

t_IDs tracker::min_argsort(const t_all_distances& D) {
  std::vector<std::pair<float, int32_t>> pairs;
  for (size_t r = 0; r < D.size(); ++r) {
    if (D[r].empty()) continue;
    pairs.emplace_back(D[r][row_argmin(D[r])], static_cast<int32_t>(r));
  }
  // Pairs compare by distance, then by row index, which settles ties in favour of the lower row,
  // and so of the older identifier.
  std::stable_sort(pairs.begin(), pairs.end());
  t_IDs rows;
  for (const auto& p : pairs) rows.push_back(p.second);
  return rows;
}

t_IDs tracker::argmin_rows(const t_all_distances& D, const t_IDs& rowsOrder) {
  t_IDs mins;
  // The -1 for an empty row keeps mins aligned with the row numbers.
  for (const auto& row : D) mins.push_back(row.empty() ? -1 : static_cast<int32_t>(row_argmin(row)));
  t_IDs cols;
  for (int32_t r : rowsOrder)
    if (r >= 0 && static_cast<size_t>(r) < mins.size()) cols.push_back(mins[r]);
  return cols;
}

t_skeleton_objects_map tracker::track_skeletons(const Skeletons& skeletons) {
  if (skeletons.empty()) {
    no_detections();
    return m_Objects;
  }
  if (m_Objects.empty()) {
    register_new_objects(skeletons);
    return m_Objects;
  }
  // Both lists are snapshots, so row numbers stay valid while the maps change below.
  const t_IDs objectIDs = list_object_keys();
  const Skeletons objectSkeletons = list_object_values();
  std::set<int32_t> unusedRows, unusedCols, usedRows, usedCols;
  for (int32_t r = 0; r < static_cast<int32_t>(objectIDs.size()); ++r) unusedRows.insert(r);
  for (int32_t c = 0; c < static_cast<int32_t>(skeletons.size()); ++c) unusedCols.insert(c);

  const t_all_distances D = compute_all_distances(objectSkeletons, skeletons);
  const t_IDs rows = min_argsort(D);
  const t_IDs cols = argmin_rows(D, rows);
  if (rows.size() != cols.size()) {
    syslog(LOG_ERR, "Error RowsSize != ColsSize");
    return m_Objects;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t row = rows[i], col = cols[i];
    // Each row offers only its nearest column. If a closer object has taken that column, the row
    // stays unmatched, even when other inputs are free.
    if (usedRows.count(row) || usedCols.count(col)) continue;
    const int32_t id = objectIDs[row];
    m_Objects[id] = skeletons[col];
    m_Disappeared[id] = 0;
    usedRows.insert(row);
    usedCols.insert(col);
    unusedRows.erase(row);
    unusedCols.erase(col);
  }
  // These rows count as missed although inputs arrived; they keep their last skeleton until the
  // limit is passed.
  for (int32_t row : unusedRows) {
    const int32_t id = objectIDs[row];
    if (++m_Disappeared[id] > m_MaxDisappeared) de_register_one(id);
  }
  // The set yields columns in ascending order, so new identifiers follow input order.
  for (int32_t col : unusedCols) register_one(skeletons[col]);
  return m_Objects;
}
