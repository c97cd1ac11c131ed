/*
 * Turns the raw heatmap, short-offset and mid-offset arrays of a pose model into a scored list of
 * 17-keypoint poses. DecodeAllPoses drives the rest: it queues heatmap peaks, lets
 * BacktrackDecodePose grow a pose from each root that PassKeypointNMS accepts, then rescores and
 * sorts the poses. Heatmap values stay logits until a pose is grown; from there on scores are
 * sigmoid values. The arrays are indexed by row, column, then channel, with y channels ahead of
 * the matching x channels. The functions share no mutable state, and the caller owns all buffers.
 */
#include "pose/posenet_decoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace PosenetDecoder {

// The position in this table is the edge id and also selects the mid-offset channel, so entries
// can't be reordered on their own. Edge i and its reverse are 16 apart: 9 is left knee to left
// ankle, 25 the way back.
const std::array<std::pair<KeypointType, KeypointType>, 2 * kNumEdges> kEdgeList = {{
    {kNose, kLeftEye},
    {kLeftEye, kLeftEar},
    {kNose, kRightEye},
    {kRightEye, kRightEar},
    {kNose, kLeftShoulder},
    {kLeftShoulder, kLeftElbow},
    {kLeftElbow, kLeftWrist},
    {kLeftShoulder, kLeftHip},
    {kLeftHip, kLeftKnee},
    {kLeftKnee, kLeftAnkle},
    {kNose, kRightShoulder},
    {kRightShoulder, kRightElbow},
    {kRightElbow, kRightWrist},
    {kRightShoulder, kRightHip},
    {kRightHip, kRightKnee},
    {kRightKnee, kRightAnkle},
    // The same edges, from child to parent.
    {kLeftEye, kNose},
    {kLeftEar, kLeftEye},
    {kRightEye, kNose},
    {kRightEar, kRightEye},
    {kLeftShoulder, kNose},
    {kLeftElbow, kLeftShoulder},
    {kLeftWrist, kLeftElbow},
    {kLeftHip, kLeftShoulder},
    {kLeftKnee, kLeftHip},
    {kLeftAnkle, kLeftKnee},
    {kRightShoulder, kNose},
    {kRightElbow, kRightShoulder},
    {kRightWrist, kRightElbow},
    {kRightHip, kRightShoulder},
    {kRightKnee, kRightHip},
    {kRightAnkle, kRightKnee},
}};

// Inverse of Sigmoid. The 1e-6 avoids a division by zero at x = 0, where the result is about
// -13.8.
float Logodds(float x) { return static_cast<float>(-std::log(1.0 / (static_cast<double>(x) + 1e-6) - 1.0)); }

float Sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// Left squared because callers compare it with a squared radius, which needs no root.
float ComputeSquaredDistance(const Point& a, const Point& b) {
  const float dy = a.y - b.y;
  const float dx = a.x - b.x;
  return dy * dy + dx * dx;
}

float clamp(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Pushes each keypoint channel's local maxima, so one cell can give several candidates with
// different ids. The threshold must be a logit, like the scores it is compared with.
void BuildKeypointWithScoreQueue(const float* scores, const float* short_offsets, int height, int width,
                                 int num_keypoints, float score_threshold, int local_maximum_radius,
                                 DecreasingScoreKeypointPriorityQueue* queue) {
  const float maxY = static_cast<float>(height - 1);
  const float maxX = static_cast<float>(width - 1);
  for (int y = 0; y < height; ++y) {
    // The window is cut at the grid's border: with radius 1, a corner cell is compared within 2 x
    // 2 cells instead of 3 x 3.
    const int y0 = std::max(y - local_maximum_radius, 0);
    const int y1 = std::min(y + local_maximum_radius, height - 1);
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(x - local_maximum_radius, 0);
      const int x1 = std::min(x + local_maximum_radius, width - 1);
      const int cell = y * width + x;
      for (int k = 0; k < num_keypoints; ++k) {
        const float score = scores[cell * num_keypoints + k];
        if (score < score_threshold) continue;
        bool isMaximum = true;
        for (int yy = y0; yy <= y1 && isMaximum; ++yy) {
          for (int xx = x0; xx <= x1; ++xx) {
            // Only a strictly greater neighbour disqualifies a cell. Two equal neighbours
            // therefore both become candidates, and PassKeypointNMS later drops the second if it
            // lies too near the first one's pose.
            if (scores[(yy * width + xx) * num_keypoints + k] > score) {
              isMaximum = false;
              break;
            }
          }
        }
        if (!isMaximum) continue;
        const float* offsets = short_offsets + cell * 2 * num_keypoints;
        KeypointWithScore candidate;
        // An offset may point outside the grid, so the position is clamped: row 45 of 46 with
        // offset 3 stays at 45. Later sampling relies on positions within the grid.
        candidate.point.y = clamp(static_cast<float>(y) + offsets[k], 0.0f, maxY);
        candidate.point.x = clamp(static_cast<float>(x) + offsets[num_keypoints + k], 0.0f, maxX);
        candidate.id = k;
        // This is the logit of the cell itself, not of the refined position. It sets the order in
        // which roots are tried; BacktrackDecodePose samples the root's score anew.
        candidate.score = score;
        queue->push(candidate);
      }
    }
  }
}

// Enters edges in both directions, so that a pose can grow from any keypoint as root. Both lists
// of a keypoint run in parallel: the left knee has children ankle and hip with edge ids 9 and 24.
AdjacencyList BuildAdjacencyList() {
  AdjacencyList list;
  for (int k = 0; k < 2 * kNumEdges; ++k) {
    const auto [parent, child] = kEdgeList[k];
    list.child_ids[parent].push_back(child);
    list.edge_ids[parent].push_back(k);
  }
  return list;
}

// Compares the candidate only with the same keypoint of the poses kept so far. A distance equal to
// the radius counts as too near; with no poses yet, the candidate passes.
bool PassKeypointNMS(const PoseKeypoints* poses, size_t numPoses, const KeypointWithScore& keypoint,
                     float squared_nms_radius) {
  for (size_t i = 0; i < numPoses; ++i) {
    if (ComputeSquaredDistance(keypoint.point, poses[i].keypoint[keypoint.id]) <= squared_nms_radius) return false;
  }
  return true;
}

// Expects x within 0 to n - 1, as lerp is taken from the unclamped x. For 2.25 it gives cells 2
// and 3 with lerp 0.25; at the last cell floor and ceil coincide, so nothing past the grid is
// read.
LinearInterpolation BuildLinearInterpolation(float x, int n) {
  const float xProj = clamp(x, 0.0f, static_cast<float>(n - 1));
  LinearInterpolation r;
  r.floor = static_cast<int>(std::floor(xProj));
  r.ceil = static_cast<int>(std::ceil(xProj));
  r.lerp = x - static_cast<float>(r.floor);
  return r;
}

// The four indices point at channel 0 of the neighbouring cells, and sampleAt adds the channel.
// The result fits only tensors with the same num_channels.
BilinearInterpolation BuildBilinearInterpolation(float y, float x, int height, int width, int num_channels) {
  const LinearInterpolation ly = BuildLinearInterpolation(y, height);
  const LinearInterpolation lx = BuildLinearInterpolation(x, width);
  BilinearInterpolation b;
  b.top_left = (ly.floor * width + lx.floor) * num_channels;
  b.top_right = (ly.floor * width + lx.ceil) * num_channels;
  b.bottom_left = (ly.ceil * width + lx.floor) * num_channels;
  b.bottom_right = (ly.ceil * width + lx.ceil) * num_channels;
  b.y_lerp = ly.lerp;
  b.x_lerp = lx.lerp;
  return b;
}

namespace {

inline float sampleAt(const float* t, const BilinearInterpolation& b, int c) {
  return (1 - b.y_lerp) * ((1 - b.x_lerp) * t[b.top_left + c] + b.x_lerp * t[b.top_right + c]) +
         b.y_lerp * ((1 - b.x_lerp) * t[b.bottom_left + c] + b.x_lerp * t[b.bottom_right + c]);
}

}  // namespace

// Replaces the content of result; its values follow the order of result_channels, not channel
// order.
void SampleTensorAtMultipleChannels(const float* tensor, int height, int width, int num_channels, float y, float x,
                                    const std::vector<int>& result_channels, std::vector<float>* result) {
  const BilinearInterpolation b = BuildBilinearInterpolation(y, x, height, width, num_channels);
  result->clear();
  result->reserve(result_channels.size());
  for (int c : result_channels) result->push_back(sampleAt(tensor, b, c));
}

float SampleTensorAtSingleChannel(const float* tensor, int height, int width, int num_channels, const Point& point,
                                  int c) {
  const BilinearInterpolation b = BuildBilinearInterpolation(point.y, point.x, height, width, num_channels);
  return sampleAt(tensor, b, c);
}

Point FindDisplacedPosition(const float* short_offsets, const float* mid_offsets, int height, int width,
                            int num_keypoints, int num_edges, const Point& point, int edge_id, int target_id,
                            int refinement_steps) {
  const float maxY = static_cast<float>(height - 1);
  const float maxX = static_cast<float>(width - 1);
  // A cell has four blocks of num_edges channels: forward y, forward x, backward y, backward x.
  // The caller has already moved backward edges on by num_edges, so edge 24 arrives as 40 and its
  // x is at 16 + 40 = 56.
  const BilinearInterpolation mid = BuildBilinearInterpolation(point.y, point.x, height, width, 4 * num_edges);
  Point p;
  p.y = clamp(point.y + sampleAt(mid_offsets, mid, edge_id), 0.0f, maxY);
  p.x = clamp(point.x + sampleAt(mid_offsets, mid, num_edges + edge_id), 0.0f, maxX);
  // Each step samples the short offsets at the position reached by the step before, so the point
  // moves towards the keypoint bit by bit. Clamping after each step keeps the next sample inside
  // the grid.
  for (int i = 0; i < refinement_steps; ++i) {
    const BilinearInterpolation s = BuildBilinearInterpolation(p.y, p.x, height, width, 2 * num_keypoints);
    const float dy = sampleAt(short_offsets, s, target_id);
    const float dx = sampleAt(short_offsets, s, num_keypoints + target_id);
    p.y = clamp(p.y + dy, 0.0f, maxY);
    p.x = clamp(p.x + dx, 0.0f, maxX);
  }
  return p;
}

// Grows one pose best-first: the reached keypoint with the highest logit is fixed next and its
// neighbours are queued. No score limit applies here, so the connected tree fills all 17 slots,
// weak keypoints included.
void BacktrackDecodePose(const float* scores, const float* short_offsets, const float* mid_offsets, int height,
                         int width, int num_keypoints, int num_edges, const KeypointWithScore& root,
                         const AdjacencyList& adjacency_list, int mid_short_offset_refinement_steps,
                         PoseKeypoints* pose_keypoints, PoseKeypointScores* keypoint_scores) {
  // The root's position was shifted by its short offset, so its score is read there: a peak of 5
  // may become 4.
  const float rootScore = SampleTensorAtSingleChannel(scores, height, width, num_keypoints, root.point, root.id);
  DecreasingScoreKeypointPriorityQueue heap;
  heap.push(KeypointWithScore{root.point, root.id, rootScore});
  std::array<bool, kNumKeypoints> decoded{};
  while (!heap.empty()) {
    const KeypointWithScore current = heap.top();
    heap.pop();
    // The first position popped for a keypoint stands.
    if (decoded[current.id]) continue;
    pose_keypoints->keypoint[current.id] = current.point;
    keypoint_scores->keypoint[current.id] = current.score;
    decoded[current.id] = true;
    const auto& children = adjacency_list.child_ids[current.id];
    const auto& edges = adjacency_list.edge_ids[current.id];
    for (size_t i = 0; i < children.size(); ++i) {
      const int child = children[i];
      // Edges run both ways, so without this check the walk would return to the keypoint it came
      // from.
      if (decoded[child]) continue;
      int edge = edges[i];
      // Backward edges live in the second half of the mid-offset channels.
      if (edge >= num_edges) edge += num_edges;
      const Point displaced = FindDisplacedPosition(short_offsets, mid_offsets, height, width, num_keypoints,
                                                    num_edges, current.point, edge, child,
                                                    mid_short_offset_refinement_steps);
      const float childScore = SampleTensorAtSingleChannel(scores, height, width, num_keypoints, displaced, child);
      heap.push(KeypointWithScore{displaced, child, childScore});
    }
  }
}

std::vector<int> DecreasingArgSort(const float* values, size_t n) {
  std::vector<int> indices(n);
  std::iota(indices.begin(), indices.end(), 0);
  // std::sort isn't stable, so the order of equal values is unspecified.
  std::sort(indices.begin(), indices.end(), [values](int a, int b) { return values[a] > values[b]; });
  return indices;
}

std::vector<int> DecreasingArgSort(const std::vector<float>& values) {
  return DecreasingArgSort(values.data(), values.size());
}

// Only sets entries and never clears them, so calls with the same mask add up the overlaps with
// several poses. The mask's size decides how many keypoints are compared.
void FindOverlappingKeypoints(const PoseKeypoints& pose1, const PoseKeypoints& pose2, float squared_radius,
                              std::vector<bool>* mask) {
  for (size_t k = 0; k < mask->size(); ++k) {
    if (ComputeSquaredDistance(pose1.keypoint[k], pose2.keypoint[k]) <= squared_radius) (*mask)[k] = true;
  }
}

// Scores each pose by its keypoints not already covered by a pose earlier in decreasing_indices.
// Results are stored by pose index, not by rank, so the indices must be a permutation of 0 to n -
// 1.
void PerformSoftKeypointNMS(const std::vector<int>& decreasing_indices, const PoseKeypoints* all_keypoint_coords,
                            const PoseKeypointScores* all_keypoint_scores, int num_keypoints,
                            float squared_nms_radius, int topk, std::vector<float>* all_instance_scores) {
  all_instance_scores->assign(decreasing_indices.size(), 0.0f);
  for (size_t i = 0; i < decreasing_indices.size(); ++i) {
    const int current = decreasing_indices[i];
    std::vector<bool> occluded(num_keypoints, false);
    for (size_t j = 0; j < i; ++j) {
      FindOverlappingKeypoints(all_keypoint_coords[current], all_keypoint_coords[decreasing_indices[j]],
                               squared_nms_radius, &occluded);
    }
    const std::vector<int> order = DecreasingArgSort(all_keypoint_scores[current].keypoint.data(), num_keypoints);
    float total = 0.0f;
    for (int j = 0; j < topk && j < num_keypoints; ++j) {
      const int k = order[j];
      // An occluded keypoint still uses one of the topk places and the divisor stays topk. With 17
      // keypoints at 0.5 and one occluded, the score falls from 0.5 to 0.5 * 16 / 17, about 0.47.
      if (!occluded[k]) total += all_keypoint_scores[current].keypoint[k];
    }
    (*all_instance_scores)[current] = total / static_cast<float>(topk);
  }
}

int DecodeAllPoses(const float* scores, const float* short_offsets, const float* mid_offsets, int height, int width,
                   int max_detections, float score_threshold, int mid_short_offset_refinement_steps, float nms_radius,
                   int stride, PoseKeypoints* pose_keypoints, PoseKeypointScores* pose_keypoint_scores,
                   float* pose_scores) {
  if (height <= 0 || width <= 0 || max_detections <= 0) return 0;
  // The heatmap holds logits, so the probability threshold is converted once instead of each
  // score: 0.01 becomes about -4.6.
  const float minScoreLogit = Logodds(score_threshold);
  DecreasingScoreKeypointPriorityQueue queue;
  BuildKeypointWithScoreQueue(scores, short_offsets, height, width, kNumKeypoints, minScoreLogit,
                              kLocalMaximumRadius, &queue);
  const AdjacencyList adjacency = BuildAdjacencyList();

  std::vector<PoseKeypoints> scratchKeypoints(max_detections);
  std::vector<PoseKeypointScores> scratchScores(max_detections);
  std::vector<float> poseScores;
  poseScores.reserve(max_detections);
  int poseCounter = 0;
  // The radius is in grid cells, as are the scratch poses: 2 gives 4.
  const float squaredRadius = nms_radius * nms_radius;

  while (poseCounter < max_detections && !queue.empty()) {
    const KeypointWithScore root = queue.top();
    queue.pop();
    // Roots come strongest first, so of two close peaks the stronger one forms the pose.
    if (!PassKeypointNMS(scratchKeypoints.data(), poseCounter, root, squaredRadius)) continue;
    PoseKeypoints& keypoints = scratchKeypoints[poseCounter];
    PoseKeypointScores& keypointScores = scratchScores[poseCounter];
    keypoints.keypoint.fill(Point{-1.0f, -1.0f});
    keypointScores.keypoint.fill(-100000.0f);
    BacktrackDecodePose(scores, short_offsets, mid_offsets, height, width, kNumKeypoints, kNumEdges, root,
                        adjacency, mid_short_offset_refinement_steps, &keypoints, &keypointScores);
    // Has to follow the backtracking, which reads and orders logits.
    for (float& s : keypointScores.keypoint) s = Sigmoid(s);
    const std::vector<int> order = DecreasingArgSort(keypointScores.keypoint.data(), kNumKeypoints);
    float sum = 0.0f;
    for (int k : order) sum += keypointScores.keypoint[k];
    const float poseScore = sum / kNumKeypoints;
    // The plain mean over all 17 keypoints decides: a nose at 0.88 with the rest near 0 gives
    // about 0.052. A rejected pose leaves poseCounter unchanged, so the next root overwrites its
    // slot and poseScores stays aligned with the scratch arrays.
    if (poseScore >= score_threshold) {
      poseScores.push_back(poseScore);
      ++poseCounter;
    }
  }

  const std::vector<int> byScore = DecreasingArgSort(poseScores);
  std::vector<float> rescored;
  // Occlusion can lower a score, which may change the ranking, hence the second sort below.
  PerformSoftKeypointNMS(byScore, scratchKeypoints.data(), scratchScores.data(), kNumKeypoints, squaredRadius,
                         kNumKeypoints, &rescored);
  const std::vector<int> finalOrder = DecreasingArgSort(rescored);

  int written = 0;
  for (int index : finalOrder) {
    // The scores are sorted, so the remaining ones are below the threshold too.
    if (rescored[index] < score_threshold) break;
    for (int k = 0; k < kNumKeypoints; ++k) {
      // Scaled only now, since the suppression radius applies to cells: x = 6.5 with stride 16
      // becomes 104.
      pose_keypoints[written].keypoint[k].y = scratchKeypoints[index].keypoint[k].y * stride;
      pose_keypoints[written].keypoint[k].x = scratchKeypoints[index].keypoint[k].x * stride;
      // Occluded keypoints keep their own score here; occlusion affects only the pose score.
      pose_keypoint_scores[written].keypoint[k] = scratchScores[index].keypoint[k];
    }
    pose_scores[written] = rescored[index];
    ++written;
  }
  return written;
}

}  // namespace PosenetDecoder
