// Greedy bottom-up multi-person decoding of the pose model's outputs:
// heatmap maxima become roots, each root grows along the body tree with the
// mid offsets (sharpened by the short offsets), roots near a decoded pose
// are skipped and the poses are rescored with a soft keypoint suppression.
// Positions are output-grid cells (fractional, y first) until the final
// output, which is scaled to input pixels by the stride.
#pragma once

#include <array>
#include <cstddef>
#include <queue>
#include <vector>

namespace PosenetDecoder {

constexpr int kNumKeypoints = 17;
constexpr int kNumEdges = 16;
constexpr int kLocalMaximumRadius = 1;

struct Point {
  float y = 0.0f;
  float x = 0.0f;
};

struct PoseKeypoints {
  std::array<Point, kNumKeypoints> keypoint;
};

struct PoseKeypointScores {
  std::array<float, kNumKeypoints> keypoint;
};

enum KeypointType {
  kNose = 0,
  kLeftEye,
  kRightEye,
  kLeftEar,
  kRightEar,
  kLeftShoulder,
  kRightShoulder,
  kLeftElbow,
  kRightElbow,
  kLeftWrist,
  kRightWrist,
  kLeftHip,
  kRightHip,
  kLeftKnee,
  kRightKnee,
  kLeftAnkle,
  kRightAnkle
};

struct KeypointWithScore {
  Point point;
  int id = 0;
  float score = 0.0f;
};

struct KeypointWithScoreComparator {
  bool operator()(const KeypointWithScore& a, const KeypointWithScore& b) const { return a.score < b.score; }
};

using DecreasingScoreKeypointPriorityQueue =
    std::priority_queue<KeypointWithScore, std::vector<KeypointWithScore>, KeypointWithScoreComparator>;

struct AdjacencyList {
  std::array<std::vector<int>, kNumKeypoints> child_ids;
  std::array<std::vector<int>, kNumKeypoints> edge_ids;
};

// The 16 forward edges of the body tree (parent, child), then the same 16
// reversed.
extern const std::array<std::pair<KeypointType, KeypointType>, 2 * kNumEdges> kEdgeList;

struct BilinearInterpolation {
  int top_left = 0;
  int top_right = 0;
  int bottom_left = 0;
  int bottom_right = 0;
  float y_lerp = 0.0f;
  float x_lerp = 0.0f;
};

struct LinearInterpolation {
  int floor = 0;
  int ceil = 0;
  float lerp = 0.0f;
};

float Logodds(float x);
float Sigmoid(float x);
float ComputeSquaredDistance(const Point& a, const Point& b);
float clamp(float v, float lo, float hi);

void BuildKeypointWithScoreQueue(const float* scores, const float* short_offsets, int height, int width,
                                 int num_keypoints, float score_threshold, int local_maximum_radius,
                                 DecreasingScoreKeypointPriorityQueue* queue);
AdjacencyList BuildAdjacencyList();
bool PassKeypointNMS(const PoseKeypoints* poses, size_t numPoses, const KeypointWithScore& keypoint,
                     float squared_nms_radius);

LinearInterpolation BuildLinearInterpolation(float x, int n);
BilinearInterpolation BuildBilinearInterpolation(float y, float x, int height, int width, int num_channels);
void SampleTensorAtMultipleChannels(const float* tensor, int height, int width, int num_channels, float y, float x,
                                    const std::vector<int>& result_channels, std::vector<float>* result);
float SampleTensorAtSingleChannel(const float* tensor, int height, int width, int num_channels, const Point& point,
                                  int c);

// The child's position reached from `point` along `edge_id`, refined
// `refinement_steps` times with the child's short offsets.
Point FindDisplacedPosition(const float* short_offsets, const float* mid_offsets, int height, int width,
                            int num_keypoints, int num_edges, const Point& point, int edge_id, int target_id,
                            int refinement_steps);

void BacktrackDecodePose(const float* scores, const float* short_offsets, const float* mid_offsets, int height,
                         int width, int num_keypoints, int num_edges, const KeypointWithScore& root,
                         const AdjacencyList& adjacency_list, int mid_short_offset_refinement_steps,
                         PoseKeypoints* pose_keypoints, PoseKeypointScores* keypoint_scores);

std::vector<int> DecreasingArgSort(const float* values, size_t n);
std::vector<int> DecreasingArgSort(const std::vector<float>& values);

void FindOverlappingKeypoints(const PoseKeypoints& pose1, const PoseKeypoints& pose2, float squared_radius,
                              std::vector<bool>* mask);
void PerformSoftKeypointNMS(const std::vector<int>& decreasing_indices, const PoseKeypoints* all_keypoint_coords,
                            const PoseKeypointScores* all_keypoint_scores, int num_keypoints,
                            float squared_nms_radius, int topk, std::vector<float>* all_instance_scores);

// Decodes up to max_detections poses into the three output arrays (each of
// max_detections entries), sorted by decreasing pose score; returns their
// number.
int DecodeAllPoses(const float* scores, const float* short_offsets, const float* mid_offsets, int height, int width,
                   int max_detections, float score_threshold, int mid_short_offset_refinement_steps, float nms_radius,
                   int stride, PoseKeypoints* pose_keypoints, PoseKeypointScores* pose_keypoint_scores,
                   float* pose_scores);

}  // namespace PosenetDecoder
