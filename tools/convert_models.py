#!/usr/bin/python3
"""Converts the public TensorFlow.js pose models into the TorchScript models
that the host inference service runs.

    convert_models.py --models DIR --out DIR [--check-image PNG ...]
                      [--pose-input WxH] [--also-pose-input WxH ... --also-out DIR]

DIR holds posenet.json/.bin, movenet-thunder.json/.bin and
movenet-multipose.json/.bin. Four files are written into --out:

  bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite  PoseNet, landscape input
  bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite  PoseNet, portrait input
  movenet_single_pose_thunder_ptq.tflite                        MoveNet Thunder, 256 x 256
  movenet_multipose_lightning.tflite                            MoveNet MultiPose Lightning,
                                                                --multipose-input (256x160)

The multi-person model keeps the graph's own post-processing (peaks,
top six, boxes); its shape arithmetic is fixed for the one input size a
file is written for, and each --also-multipose-input size is written into
--also-out/WxH/ under the same name.

PoseNet is fully convolutional: the same weights serve any input size. The
landscape model takes --pose-input (default 1280x720, the analysis frame
itself), the portrait one the same size turned. The application scales the
analysis frame to the size the model declares and maps the poses back, so
the size is a choice of the package. Each --also-pose-input size is written
under the same two names into --also-out/WxH/ (for measurements).

Despite the names each is a frozen TorchScript archive with its tensor
description in the extra file "infer.json" (see docs/models.md).
Each also holds the plain graph form ("dnn.json", "dnn.bin") and the int8
table of its network ("dnn_int8.json", from tools/int8/NETWORK.json, which
ostrel-infer-calibrate writes; a network without one gets a table that
names no layer).

The graph is rebuilt twice from the same JSON: once as a torch module (the
model that is written) and once as a plain numpy evaluation in float64 that
follows the TensorFlow op definitions directly. Every model is checked on the
given pictures and on noise: the written model's float outputs must match the
numpy evaluation, its quantised outputs must match the quantised evaluation
within one step, and the poses must be plausible. Any failed check ends the
tool with exit code 1 and writes nothing.
"""

import argparse
import base64
import hashlib
import io
import json
import math
import os
import struct
import sys
import tempfile
import warnings
import zlib

import numpy as np
import torch
import torch.nn.functional as F

FORMAT = "ostrel-infer-1"

LANDSCAPE_FILE = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite"
PORTRAIT_FILE = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite"
MOVENET_FILE = "movenet_single_pose_thunder_ptq.tflite"
MULTIPOSE_FILE = "movenet_multipose_lightning.tflite"
# The multi-person model's output: six people, each 17 keypoints (row,
# column, score), the box (ymin, xmin, ymax, xmax) and the person's score.
MULTIPOSE_PEOPLE = 6
MULTIPOSE_VALUES = 17 * 3 + 5
# Its input sides are multiples of this (the network's coarsest stride).
MULTIPOSE_STRIDE = 32

# Quantisation of the pose model outputs: value = (q - zero_point) * scale.
# Written into each model's description, which is where the application
# reads it from (it refuses a pose model that does not declare it).
HEATMAP_Q = (210, 0.0817426294)      # logits
SHORT_OFFSET_Q = (142, 0.7368203402)  # pixels
MID_OFFSET_Q = (123, 1.4407081604)    # pixels
OUTPUT_STRIDE = 16


class ConversionError(Exception):
    pass


# --------------------------------------------------------------------------
# The graph model file

DTYPES = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_BOOL": np.bool_}


def attr_value(v):
    if "s" in v:
        return base64.b64decode(v["s"]).decode()
    if "i" in v:
        return int(v["i"])
    if "f" in v:
        return float(v["f"])
    if "b" in v:
        return bool(v["b"])
    if "type" in v:
        return v["type"]
    if "list" in v:
        lst = v["list"]
        if "s" in lst:
            return [base64.b64decode(s).decode() for s in lst["s"]]
        if "i" in lst:
            return [int(i) for i in lst["i"]]
        if "f" in lst:
            return [float(f) for f in lst["f"]]
        return []
    if "shape" in v:
        return v["shape"]
    return None


class Node:
    def __init__(self, raw):
        self.name = raw["name"]
        self.op = raw["op"]
        self.inputs = [i for i in raw.get("input", []) if not i.startswith("^")]
        self.attr = {k: attr_value(v) for k, v in raw.get("attr", {}).items()}


class Graph:
    """A TensorFlow.js graph model: nodes in dependency order and weights."""

    def __init__(self, json_path):
        try:
            with open(json_path, "rb") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise ConversionError(f"cannot read graph model {json_path}: {e}")
        base = os.path.dirname(json_path)
        self.consts = {}
        for group in doc["weightsManifest"]:
            blob = b""
            for p in group["paths"]:
                try:
                    with open(os.path.join(base, p), "rb") as f:
                        blob += f.read()
                except OSError as e:
                    raise ConversionError(f"cannot read weights {p}: {e}")
            pos = 0
            for w in group["weights"]:
                arr, used = decode_weight(w, blob, pos)
                self.consts[w["name"]] = arr
                pos += used
            if pos != len(blob):
                raise ConversionError(f"weights of {json_path}: {len(blob) - pos} bytes left over")
        self.nodes = [Node(n) for n in doc["modelTopology"]["node"]]
        by_name = {n.name: n for n in self.nodes}
        for n in self.nodes:
            if n.op == "Const" and n.name not in self.consts:
                raise ConversionError(f"constant {n.name} has no weights")
        # Dependency order (the JSON order is not guaranteed to be one).
        order, state = [], {}

        def visit(name):
            if state.get(name) == 2:
                return
            if state.get(name) == 1:
                raise ConversionError(f"graph has a cycle through {name}")
            state[name] = 1
            for i in by_name[name].inputs:
                src = i.split(":")[0]
                if src not in by_name:
                    raise ConversionError(f"node {name} reads unknown {src}")
                visit(src)
            state[name] = 2
            order.append(by_name[name])

        # Each output by the tensor it names (the key is only a label in
        # some graphs, e.g. "output_0").
        self.outputs = [(v.get("name", k) if isinstance(v, dict) else k).split(":")[0]
                        for k, v in doc["signature"]["outputs"].items()]
        for o in self.outputs:
            if o not in by_name:
                raise ConversionError(f"output {o} is not a node")
            visit(o)
        self.order = order
        self.placeholders = [n for n in order if n.op == "Placeholder"]
        self.sha256 = hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()


def decode_weight(w, blob, pos):
    shape = [int(s) for s in w["shape"]]
    n = int(np.prod(shape)) if shape else 1
    dtype = w["dtype"]
    q = w.get("quantization")
    if q:
        qd = q["dtype"]
        if qd == "float16":
            raw = np.frombuffer(blob, np.float16, n, pos).astype(np.float32)
            used = 2 * n
        elif qd in ("uint8", "uint16"):
            t = np.uint8 if qd == "uint8" else np.uint16
            raw = np.frombuffer(blob, t, n, pos).astype(np.float32) * np.float32(q["scale"]) + np.float32(q["min"])
            used = n * np.dtype(t).itemsize
        else:
            raise ConversionError(f"weight {w['name']}: unknown quantisation {qd}")
        if dtype == "int32":
            raw = np.round(raw).astype(np.int32)
        arr = raw
    elif dtype == "float32":
        arr, used = np.frombuffer(blob, np.float32, n, pos).copy(), 4 * n
    elif dtype == "int32":
        arr, used = np.frombuffer(blob, np.int32, n, pos).copy(), 4 * n
    else:
        raise ConversionError(f"weight {w['name']}: unknown type {dtype}")
    if pos + used > len(blob):
        raise ConversionError(f"weight {w['name']} runs past the end of its weights file")
    return arr.reshape(shape), used


def same_padding(size, k, s):
    out = -(-size // s)
    total = max((out - 1) * s + k - size, 0)
    return total // 2, total - total // 2


def conv_attrs(node):
    strides = node.attr.get("strides", [1, 1, 1, 1])
    dil = node.attr.get("dilations", [1, 1, 1, 1])
    if node.attr.get("data_format", "NHWC") != "NHWC":
        raise ConversionError(f"{node.name}: only NHWC convolutions are supported")
    if dil != [1, 1, 1, 1]:
        raise ConversionError(f"{node.name}: dilated convolutions are not supported")
    if strides[0] != 1 or strides[3] != 1:
        raise ConversionError(f"{node.name}: unsupported strides {strides}")
    pad = node.attr.get("padding", "VALID")
    if pad not in ("SAME", "VALID"):
        raise ConversionError(f"{node.name}: padding {pad} is not supported")
    fused = node.attr.get("fused_ops", [])
    if node.op in ("_FusedConv2D", "FusedDepthwiseConv2dNative"):
        if not fused or fused[0] != "BiasAdd" or len(fused) > 2 or (len(fused) == 2 and fused[1] not in ("Relu", "Relu6")):
            raise ConversionError(f"{node.name}: fused ops {fused} are not supported")
    return strides[1], strides[2], pad, fused[1:] if fused else []


# --------------------------------------------------------------------------
# Direct evaluation: numpy, float64, NHWC, following the op definitions.

def np_conv(x, w, sh, sw, pad, depthwise):
    n, h, wd, c = x.shape
    kh, kw = w.shape[0], w.shape[1]
    if pad == "SAME":
        pt, pb = same_padding(h, kh, sh)
        pl, pr = same_padding(wd, kw, sw)
    else:
        pt = pb = pl = pr = 0
    xp = np.pad(x, ((0, 0), (pt, pb), (pl, pr), (0, 0)))
    oh = (h + pt + pb - kh) // sh + 1
    ow = (wd + pl + pr - kw) // sw + 1
    if depthwise:
        mult = w.shape[3]
        out = np.zeros((n, oh, ow, c * mult))
    else:
        out = np.zeros((n, oh, ow, w.shape[3]))
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :]
            if depthwise:
                out += (patch[..., :, None] * w[i, j][None, None, None]).reshape(n, oh, ow, -1)
            else:
                out += patch @ w[i, j]
    return out


def np_resize_bilinear(x, size, align_corners, half_pixel):
    n, h, w, c = x.shape
    oh, ow = size

    def coords(insz, outsz):
        if align_corners and outsz > 1:
            scale = (insz - 1) / (outsz - 1)
        else:
            scale = insz / outsz
        d = np.arange(outsz, dtype=np.float64)
        src = (d + 0.5) * scale - 0.5 if half_pixel else d * scale
        lo = np.floor(src)
        frac = src - lo
        lo_i = np.clip(lo, 0, insz - 1).astype(int)
        hi_i = np.clip(np.ceil(src), 0, insz - 1).astype(int)
        return lo_i, hi_i, frac

    y0, y1, fy = coords(h, oh)
    x0, x1, fx = coords(w, ow)
    top = x[:, y0][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y0][:, :, x1] * fx[None, None, :, None]
    bot = x[:, y1][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y1][:, :, x1] * fx[None, None, :, None]
    return top * (1 - fy)[None, :, None, None] + bot * fy[None, :, None, None]


def evaluate_reference(graph, feeds, every_value=False):
    """Evaluates the graph node by node; returns the signature outputs (or,
    with every_value, the value of every node by name)."""
    vals = {}

    def get(ref):
        name, _, idx = ref.partition(":")
        v = vals[name]
        return v[int(idx or 0)] if isinstance(v, list) else v

    def static(ref):
        return np.asarray(get(ref)).astype(np.int64)

    for node in graph.order:
        op, a = node.op, node.attr
        ins = node.inputs
        if op == "Const":
            c = graph.consts[node.name]
            v = c.astype(np.float64) if c.dtype == np.float32 else c
        elif op == "Placeholder":
            v = np.asarray(feeds[node.name])
        elif op in ("_FusedConv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative", "Conv2D"):
            sh, sw, pad, act = conv_attrs(node)
            dw = "Depthwise" in op
            v = np_conv(get(ins[0]), get(ins[1]), sh, sw, pad, dw)
            if op.startswith("_Fused") or op.startswith("Fused"):
                v = v + get(ins[2])
            if act == ["Relu6"]:
                v = np.clip(v, 0, 6)
            elif act == ["Relu"]:
                v = np.maximum(v, 0)
        elif op == "Identity":
            v = get(ins[0])
        elif op == "Cast":
            dst = a["DstT"]
            if dst not in DTYPES:
                raise ConversionError(f"{node.name}: cast to {dst} is not supported")
            x = get(ins[0])
            v = x.astype(np.float64) if dst == "DT_FLOAT" else x.astype(DTYPES[dst])
        elif op == "Unpack":
            x = get(ins[0])
            v = [np.take(x, i, axis=a.get("axis", 0)) for i in range(x.shape[a.get("axis", 0)])]
        elif op == "Pack":
            v = np.stack([get(i) for i in ins], axis=a.get("axis", 0))
        elif op == "ExpandDims":
            v = np.expand_dims(get(ins[0]), int(static(ins[1])))
        elif op == "Squeeze":
            v = np.squeeze(get(ins[0]), axis=tuple(a.get("squeeze_dims", [])) or None)
        elif op == "Reshape":
            v = np.reshape(get(ins[0]), tuple(static(ins[1])))
        elif op == "ConcatV2":
            v = np.concatenate([get(i) for i in ins[:-1]], axis=int(static(ins[-1])))
        elif op == "AddV2" or op == "Add":
            v = get(ins[0]) + get(ins[1])
        elif op == "Sub":
            v = get(ins[0]) - get(ins[1])
        elif op == "Mul":
            v = get(ins[0]) * get(ins[1])
        elif op == "RealDiv":
            v = get(ins[0]) / get(ins[1])
        elif op == "FloorDiv":
            v = np.floor_divide(get(ins[0]), get(ins[1]))
        elif op == "SquaredDifference":
            v = (get(ins[0]) - get(ins[1])) ** 2
        elif op == "Sqrt":
            v = np.sqrt(get(ins[0]))
        elif op == "Sigmoid":
            v = 1.0 / (1.0 + np.exp(-get(ins[0])))
        elif op == "ArgMax":
            v = np.argmax(get(ins[0]), axis=int(static(ins[1]))).astype(
                np.int64 if a.get("output_type") == "DT_INT64" else np.int32)
        elif op == "GatherNd":
            params, idx = get(ins[0]), get(ins[1]).astype(np.int64)
            v = params[tuple(np.moveaxis(idx, -1, 0))]
        elif op == "ResizeBilinear":
            v = np_resize_bilinear(get(ins[0]), tuple(static(ins[1])), a.get("align_corners", False),
                                   a.get("half_pixel_centers", False))
        else:
            v = np_multipose_op(node, get, static)
        vals[node.name] = v
    if every_value:
        return vals
    return [get(o) for o in graph.outputs]


# --------------------------------------------------------------------------
# The ops only the multi-person graph uses (its post-processing: peak
# finding, top-k, box masks), in numpy and in torch. Shape arithmetic is
# folded to constants for the one input size a model is written for
# (fold_shapes), so the torch side sees only the ops on the data.

def strided_index(node, begin, end, strides):
    """TensorFlow's StridedSlice as an index tuple for numpy and torch."""
    a = node.attr
    masks = {k: int(a.get(k, 0)) for k in ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask",
                                             "shrink_axis_mask")}
    idx = []
    for i, (b, e, st) in enumerate(zip(begin, end, strides)):
        bit = 1 << i
        if masks["ellipsis_mask"] & bit:
            idx.append(Ellipsis)
        elif masks["new_axis_mask"] & bit:
            idx.append(None)
        elif masks["shrink_axis_mask"] & bit:
            idx.append(int(b))
        else:
            if st <= 0:
                raise ConversionError(f"{node.name}: only positive strides are supported")
            idx.append(slice(None if masks["begin_mask"] & bit else int(b),
                             None if masks["end_mask"] & bit else int(e), int(st)))
    return tuple(idx)


def reduce_axes(node, static):
    axes = np.atleast_1d(static(node.inputs[1])).tolist()
    return tuple(int(x) for x in axes), bool(node.attr.get("keep_dims", False))


def np_max_pool(node, x):
    if node.attr.get("data_format", "NHWC") != "NHWC":
        raise ConversionError(f"{node.name}: only NHWC pooling is supported")
    _, kh, kw, _ = node.attr["ksize"]
    _, sh, sw, _ = node.attr["strides"]
    return np_max_pool_window(x, kh, kw, sh, sw, node.attr.get("padding"))


def np_max_pool_window(x, kh, kw, sh, sw, padding):
    n, h, w, c = x.shape
    if padding == "SAME":
        pt, pb = same_padding(h, kh, sh)
        pl, pr = same_padding(w, kw, sw)
    else:
        pt = pb = pl = pr = 0
    xp = np.pad(x, ((0, 0), (pt, pb), (pl, pr), (0, 0)), constant_values=-np.inf)
    oh, ow = (h + pt + pb - kh) // sh + 1, (w + pl + pr - kw) // sw + 1
    out = np.full((n, oh, ow, c), -np.inf)
    for i in range(kh):
        for j in range(kw):
            out = np.maximum(out, xp[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :])
    return out


def np_multipose_op(node, get, static):
    op, a, ins = node.op, node.attr, node.inputs
    if op == "Shape":
        return np.array(np.shape(get(ins[0])), np.int32)
    if op == "Size":
        return np.int32(np.size(get(ins[0])))
    if op == "StridedSlice":
        return np.asarray(get(ins[0]))[strided_index(node, static(ins[1]), static(ins[2]), static(ins[3]))]
    if op == "Range":
        return np.arange(get(ins[0]), get(ins[1]), get(ins[2]))
    if op == "Fill":
        return np.full(tuple(static(ins[0])), get(ins[1]))
    if op == "Tile":
        return np.tile(get(ins[0]), tuple(static(ins[1])))
    if op == "MaxPool":
        return np_max_pool(node, get(ins[0]))
    if op == "TopKV2":
        x, k = get(ins[0]), int(static(ins[1]))
        order = np.argsort(-x, axis=-1, kind="stable")[..., :k]
        return [np.take_along_axis(x, order, -1), order.astype(np.int32)]
    simple = {"Abs": np.abs, "Exp": np.exp, "Reciprocal": lambda x: 1.0 / x}
    if op in simple:
        return simple[op](get(ins[0]))
    binary = {"Minimum": np.minimum, "Maximum": np.maximum, "Less": np.less, "Greater": np.greater,
              "GreaterEqual": np.greater_equal, "Equal": np.equal, "LogicalAnd": np.logical_and}
    if op in binary:
        return binary[op](get(ins[0]), get(ins[1]))
    if op == "AddN":
        return sum(get(i) for i in ins)
    if op == "Select":
        return np.where(get(ins[0]), get(ins[1]), get(ins[2]))
    if op in ("Sum", "Max"):
        axes, keep = reduce_axes(node, static)
        return (np.sum if op == "Sum" else np.max)(get(ins[0]), axis=axes, keepdims=keep)
    if op == "Split":
        return np.split(get(ins[1]), int(a["num_split"]), axis=int(static(ins[0])))
    raise ConversionError(f"{node.name}: op {op} is not supported")


def torch_multipose_op(node, get, static):
    op, a, ins = node.op, node.attr, node.inputs
    if op == "StridedSlice":
        return get(ins[0])[strided_index(node, static(ins[1]), static(ins[2]), static(ins[3]))]
    if op == "Tile":
        return get(ins[0]).repeat(static(ins[1]))
    if op == "MaxPool":
        _, kh, kw, _ = a["ksize"]
        _, sh, sw, _ = a["strides"]
        x = get(ins[0]).permute(0, 3, 1, 2)
        if a.get("padding") == "SAME":
            pt, pb = same_padding(x.shape[2], kh, sh)
            pl, pr = same_padding(x.shape[3], kw, sw)
            x = F.pad(x, (pl, pr, pt, pb), value=-math.inf)
        return F.max_pool2d(x, (kh, kw), (sh, sw)).permute(0, 2, 3, 1)
    if op == "TopKV2":
        values, order = torch.topk(get(ins[0]), int(static(ins[1])), -1, largest=True, sorted=True)
        return [values, order.to(torch.int32)]
    simple = {"Abs": torch.abs, "Exp": torch.exp, "Reciprocal": torch.reciprocal}
    if op in simple:
        return simple[op](get(ins[0]))
    binary = {"Minimum": torch.minimum, "Maximum": torch.maximum, "Less": torch.lt, "Greater": torch.gt,
              "GreaterEqual": torch.ge, "Equal": torch.eq, "LogicalAnd": torch.logical_and}
    if op in binary:
        return binary[op](get(ins[0]), get(ins[1]))
    if op == "AddN":
        v = get(ins[0])
        for i in ins[1:]:
            v = v + get(i)
        return v
    if op == "Select":
        return torch.where(get(ins[0]), get(ins[1]), get(ins[2]))
    if op in ("Sum", "Max"):
        axes, keep = reduce_axes(node, static)
        x = get(ins[0])
        return torch.sum(x, axes, keep) if op == "Sum" else torch.amax(x, axes, keep)
    if op == "Split":
        return list(torch.chunk(get(ins[1]), int(a["num_split"]), int(static(ins[0]))))
    raise ConversionError(f"{node.name}: op {op} is not supported")


def fold_shapes(graph, feeds, vals=None):
    """The values of the nodes that follow from constants and the shape of
    the input alone, evaluated on feeds of the input's shape (vals: every
    node's value on those feeds, when already known)."""
    if vals is None:
        vals = evaluate_reference(graph, feeds, every_value=True)
    foldable = set()
    for node in graph.order:
        if node.op == "Const" or node.op in ("Shape", "Size") or (
                node.op != "Placeholder" and node.inputs and all(i.split(":")[0] in foldable for i in node.inputs)):
            foldable.add(node.name)
    folded = {}
    for node in graph.order:
        if node.op == "Const" or node.name not in foldable:
            continue
        v = vals[node.name]
        items = [(f"{node.name}:{i}", x) for i, x in enumerate(v)] + [(node.name, v[0])] if isinstance(v, list) \
            else [(node.name, v)]
        for key, item in items:
            item = np.array(item)
            folded[key] = item.astype(np.float32) if item.dtype == np.float64 else item
    return folded


# --------------------------------------------------------------------------
# The torch module. Tensors keep TensorFlow's NHWC shapes so that every
# shape op means what it means in the graph; a convolution looks at its
# input through an NCHW view, which is channels-last in memory, so no data
# is moved.

class TorchGraph(torch.nn.Module):
    def __init__(self, graph, folded=None):
        super().__init__()
        self.graph = graph
        self.static = {}
        # Values that follow from the constants and the input's shape alone
        # (shape arithmetic), computed for one input size: constants here.
        self.folded = folded or {}
        self.folded_nodes = {k.split(":")[0] for k in self.folded}
        self.buffer_of = {}
        convs = {}
        for node in graph.order:
            if node.op in ("_FusedConv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative", "Conv2D"):
                convs[node.name] = node
        used_as_weight = set()
        for node in convs.values():
            used_as_weight.add(node.inputs[1])
            w = graph.consts[node.inputs[1]]
            if "Depthwise" in node.op:
                kh, kw, c, m = w.shape
                wt = np.transpose(w, (2, 3, 0, 1)).reshape(c * m, 1, kh, kw)
            else:
                wt = np.transpose(w, (3, 2, 0, 1))
            t = torch.from_numpy(np.ascontiguousarray(wt, dtype=np.float32))
            self._add(node.name + "/weight", t.contiguous(memory_format=torch.channels_last))
        for node in graph.order:
            if node.op != "Const" or node.name in used_as_weight:
                continue
            c = graph.consts[node.name]
            self.static[node.name] = c
            self._add(node.name, torch.from_numpy(np.ascontiguousarray(c)))
        for name, c in self.folded.items():
            self.static[name] = c
            self._add(name, torch.from_numpy(np.array(c)))

    def _add(self, name, tensor):
        key = "c%d" % len(self.buffer_of)
        self.buffer_of[name] = key
        self.register_buffer(key, tensor)

    def buf(self, name):
        return getattr(self, self.buffer_of[name])

    def forward(self, *feeds):
        g = self.graph
        vals = {}
        for ph, x in zip(g.placeholders, feeds):
            vals[ph.name] = x

        def get(ref):
            if ref in self.folded:
                return self.buf(ref)
            name, _, idx = ref.partition(":")
            if name in vals:
                v = vals[name]
            else:
                v = self.buf(name)
            return v[int(idx or 0)] if isinstance(v, list) else v

        def static(ref):
            if ref in self.folded:
                return np.asarray(self.folded[ref]).astype(np.int64).tolist()
            name = ref.split(":")[0]
            if name not in self.static:
                raise ConversionError(f"{ref} must be a constant")
            return np.asarray(self.static[name]).astype(np.int64).tolist()

        for node in g.order:
            op, a, ins = node.op, node.attr, node.inputs
            if op in ("Const", "Placeholder") or node.name in self.folded_nodes:
                continue
            if op in ("_FusedConv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative", "Conv2D"):
                sh, sw, pad, act = conv_attrs(node)
                w = self.buf(node.name + "/weight")
                x = get(ins[0]).permute(0, 3, 1, 2)
                kh, kw = w.shape[2], w.shape[3]
                if pad == "SAME":
                    pt, pb = same_padding(x.shape[2], kh, sh)
                    pl, pr = same_padding(x.shape[3], kw, sw)
                else:
                    pt = pb = pl = pr = 0
                if pt != pb or pl != pr:
                    x = F.pad(x, (pl, pr, pt, pb))
                    padding = (0, 0)
                else:
                    padding = (pt, pl)
                bias = get(ins[2]) if len(ins) > 2 else None
                groups = x.shape[1] if "Depthwise" in op else 1
                y = F.conv2d(x, w, bias, (sh, sw), padding, 1, groups)
                # In place: the convolution's output is new, and a second
                # buffer of its size would only cost memory traffic.
                if act == ["Relu6"]:
                    y = F.hardtanh(y, 0.0, 6.0, inplace=True)
                elif act == ["Relu"]:
                    y = F.relu(y, inplace=True)
                v = y.permute(0, 2, 3, 1)
            elif op == "Identity":
                v = get(ins[0])
            elif op == "Cast":
                dst = a["DstT"]
                v = get(ins[0]).to(torch.float32 if dst == "DT_FLOAT" else torch.int32)
            elif op == "Unpack":
                v = list(torch.unbind(get(ins[0]), a.get("axis", 0)))
            elif op == "Pack":
                v = torch.stack([get(i) for i in ins], a.get("axis", 0))
            elif op == "ExpandDims":
                v = get(ins[0]).unsqueeze(int(static(ins[1])))
            elif op == "Squeeze":
                x = get(ins[0])
                for d in sorted(a.get("squeeze_dims", []), reverse=True):
                    x = x.squeeze(d)
                v = x
            elif op == "Reshape":
                v = get(ins[0]).reshape(static(ins[1]))
            elif op == "ConcatV2":
                v = torch.cat([get(i) for i in ins[:-1]], int(static(ins[-1])))
            elif op in ("AddV2", "Add"):
                v = get(ins[0]) + get(ins[1])
            elif op == "Sub":
                v = get(ins[0]) - get(ins[1])
            elif op == "Mul":
                v = get(ins[0]) * get(ins[1])
            elif op == "RealDiv":
                v = get(ins[0]) / get(ins[1])
            elif op == "FloorDiv":
                v = torch.div(get(ins[0]), get(ins[1]), rounding_mode="floor")
            elif op == "SquaredDifference":
                d = get(ins[0]) - get(ins[1])
                v = d * d
            elif op == "Sqrt":
                v = torch.sqrt(get(ins[0]))
            elif op == "Sigmoid":
                v = torch.sigmoid(get(ins[0]))
            elif op == "ArgMax":
                v = torch.argmax(get(ins[0]), int(static(ins[1]))).to(torch.int32)
            elif op == "GatherNd":
                params, idx = get(ins[0]), get(ins[1]).long()
                v = params[tuple(idx[..., i] for i in range(idx.shape[-1]))]
            elif op == "ResizeBilinear":
                if a.get("align_corners", False) or not a.get("half_pixel_centers", False):
                    raise ConversionError(f"{node.name}: only half-pixel bilinear resizing is supported")
                x = get(ins[0]).permute(0, 3, 1, 2)
                v = F.interpolate(x, size=static(ins[1]), mode="bilinear", align_corners=False).permute(0, 2, 3, 1)
            else:
                v = torch_multipose_op(node, get, static)
            vals[node.name] = v
        return tuple(get(o) for o in g.outputs)


def output_index(graph, suffix):
    for i, o in enumerate(graph.outputs):
        if o.endswith(suffix):
            return i
    raise ConversionError(f"the pose graph has no output {suffix}")


class PoseModel(torch.nn.Module):
    """PoseNet on a uint8 RGB frame; six uint8 outputs on the stride-16 grid."""

    def __init__(self, graph, height, width):
        super().__init__()
        self.net = TorchGraph(graph)
        self.height, self.width = height, width
        self.grid = (height // OUTPUT_STRIDE + 1, width // OUTPUT_STRIDE + 1)
        self.i_heat = output_index(graph, "heatmap_2/BiasAdd")
        self.i_off = output_index(graph, "offset_2/BiasAdd")
        self.i_fwd = output_index(graph, "displacement_fwd_2/BiasAdd")
        self.i_bwd = output_index(graph, "displacement_bwd_2/BiasAdd")

    def floats(self, image):
        x = image.to(torch.float32) / 127.5 - 1.0
        x = F.pad(x, (0, 0, 0, 1, 0, 1))
        outs = self.net(x)
        return (outs[self.i_heat], outs[self.i_off], torch.cat([outs[self.i_fwd], outs[self.i_bwd]], 3))

    def forward(self, image):
        heat, off, mid = self.floats(image)
        gh, gw = self.grid
        return (quantise(heat, *HEATMAP_Q), quantise(off, *SHORT_OFFSET_Q), quantise(mid, *MID_OFFSET_Q),
                torch.zeros((1, gh, gw, 1), dtype=torch.uint8),
                torch.zeros((1, gh, gw, 24), dtype=torch.uint8),
                torch.zeros((1, gh, gw, 34), dtype=torch.uint8))


def quantise(x, zero_point, scale):
    return torch.clamp(torch.round(x / scale) + zero_point, 0, 255).to(torch.uint8)


class MoveNetModel(torch.nn.Module):
    """MoveNet Thunder on a uint8 RGB square; 17 (row, column, score)."""

    def __init__(self, graph):
        super().__init__()
        self.net = TorchGraph(graph)

    def forward(self, image):
        return self.net(image.to(torch.int32))[0]


class MultiPoseModel(torch.nn.Module):
    """MoveNet MultiPose Lightning on a uint8 RGB picture of one size, with
    the graph's own post-processing: six people of 17 (row, column, score)
    normalised to the input, then the box (ymin, xmin, ymax, xmax) and the
    person's score."""

    def __init__(self, graph, height, width, folded=None):
        super().__init__()
        if folded is None:
            zeros = np.zeros((1, height, width, 3), np.int32)
            folded = fold_shapes(graph, {graph.placeholders[0].name: zeros})
        self.net = TorchGraph(graph, folded)

    def forward(self, image):
        return self.net(image.to(torch.int32))[0]


def multipose_description(height, width):
    return {
        "format": FORMAT,
        "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, height, width, 3], "layout": "NHWC"}],
        "outputs": [{"name": "people", "dtype": "float32", "shape": [1, MULTIPOSE_PEOPLE, MULTIPOSE_VALUES],
                     "layout": "UNSPECIFIED"}],
    }


def pose_description(height, width):
    gh, gw = height // OUTPUT_STRIDE + 1, width // OUTPUT_STRIDE + 1
    # The three maps the application reads carry their quantisation; the
    # others are zeros that nothing reads.
    outs = [("heatmaps", 17, HEATMAP_Q), ("short_offsets", 34, SHORT_OFFSET_Q), ("mid_offsets", 64, MID_OFFSET_Q),
            ("segments", 1, None), ("part_heatmaps", 24, None), ("long_offsets", 34, None)]
    outputs = []
    for n, c, q in outs:
        o = {"name": n, "dtype": "uint8", "shape": [1, gh, gw, c], "layout": "NHWC"}
        if q:
            o["quantization"] = {"scale": q[1], "zero_point": q[0]}
        outputs.append(o)
    return {
        "format": FORMAT,
        "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, height, width, 3], "layout": "NHWC"}],
        "outputs": outputs,
    }


def declared_quantization(desc, index):
    """(zero_point, scale) of an output, as the stored description gives it."""
    q = desc["outputs"][index]["quantization"]
    return q["zero_point"], q["scale"]


def movenet_description():
    return {
        "format": FORMAT,
        "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, 256, 256, 3], "layout": "NHWC"}],
        "outputs": [{"name": "keypoints", "dtype": "float32", "shape": [1, 1, 17, 3], "layout": "UNSPECIFIED"}],
    }


# --------------------------------------------------------------------------
# Pictures for the checks (PNG, 8-bit, not interlaced; standard library only)

def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConversionError(f"{path} is not a PNG picture")
    pos, idat, hdr = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    w, h, depth, color, _, _, interlace = hdr
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(color)
    if depth != 8 or channels is None or interlace:
        raise ConversionError(f"{path}: only 8-bit grey, RGB or RGBA PNG without interlacing is read")
    raw = np.frombuffer(zlib.decompress(idat), np.uint8)
    stride = w * channels
    img = np.zeros((h, stride), np.int32)
    prev = np.zeros(stride, np.int32)
    for y in range(h):
        row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        ftype, line = row[0], row[1:].astype(np.int32)
        out = np.zeros(stride, np.int32)
        for x in range(stride):
            a = out[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if ftype == 0:
                p = 0
            elif ftype == 1:
                p = a
            elif ftype == 2:
                p = b
            elif ftype == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out[x] = (line[x] + p) & 255
        img[y] = out
        prev = out
    img = img.reshape(h, w, channels).astype(np.uint8)
    if channels in (1, 2):
        img = np.repeat(img[..., :1], 3, axis=2)
    return img[..., :3]


def fit(img, height, width):
    """The picture scaled (bilinear) to fit, centred on mid grey."""
    h, w, _ = img.shape
    s = min(height / h, width / w)
    nh, nw = max(1, round(h * s)), max(1, round(w * s))
    t = torch.from_numpy(img.astype(np.float32)).permute(2, 0, 1)[None]
    r = F.interpolate(t, size=(nh, nw), mode="bilinear", align_corners=False)[0].permute(1, 2, 0)
    out = np.full((height, width, 3), 128, np.uint8)
    y0, x0 = (height - nh) // 2, (width - nw) // 2
    out[y0:y0 + nh, x0:x0 + nw] = np.clip(np.round(r.numpy()), 0, 255).astype(np.uint8)
    return out


# --------------------------------------------------------------------------
# Export and checks

def fast_convolutions(module):
    """Every convolution of the frozen module sent to oneDNN directly.

    Traced convolutions are aten::_convolution, which libtorch 1.13 runs on
    oneDNN from two compute threads on, but a 1 x 1 convolution on one
    thread on its slow fallback (unfold and a matrix product), at about
    half the speed. aten::mkldnn_convolution is the oneDNN call itself, the
    same at every thread count: what two or more threads compute is
    unchanged, and one thread computes the same. Applied to every model
    written."""
    graph = module.graph
    for node in list(graph.nodes()):
        if node.kind() != "aten::_convolution":
            continue
        # input, weight, bias, stride, padding, dilation, transposed,
        # output_padding, groups, then backend hints.
        x, w, b, stride, padding, dilation, transposed = list(node.inputs())[:7]
        groups = list(node.inputs())[8]
        if transposed.toIValue():
            raise ConversionError("transposed convolutions are not supported")
        direct = graph.create("aten::mkldnn_convolution", [x, w, b, padding, stride, dilation, groups])
        direct.insertBefore(node)
        direct.output().setType(node.output().type())
        node.output().replaceAllUsesWith(direct.output())
        node.destroy()
    return module


def save(module, example, description, path, dnn=None, int8=None):
    module.eval()
    with torch.no_grad():
        traced = torch.jit.trace(module, (example,), check_trace=False)
        frozen = fast_convolutions(torch.jit.freeze(traced))
    buf = io.BytesIO()
    extra = {"infer.json": json.dumps(description)}
    if dnn:
        extra["dnn.json"], extra["dnn.bin"] = dnn
    if int8:
        extra["dnn_int8.json"] = int8
    torch.jit.save(frozen, buf, _extra_files=extra)
    return buf.getvalue()


def load(blob):
    extra = {"infer.json": ""}
    m = torch.jit.load(io.BytesIO(blob), map_location="cpu", _extra_files=extra)
    return m, json.loads(extra["infer.json"])


def check(cond, what):
    if not cond:
        raise ConversionError("check failed: " + what)


def close(name, got, ref, tol):
    err = float(np.max(np.abs(got.astype(np.float64) - ref))) if ref.size else 0.0
    bound = tol * max(1.0, float(np.max(np.abs(ref))))
    print(f"  {name}: max |converted - graph| = {err:.2e} (bound {bound:.2e})")
    check(err <= bound, f"{name} differs from the graph by {err}")


def quantise_np(x, zero_point, scale):
    return np.clip(np.round(x / scale) + zero_point, 0, 255)


def check_pose(blob, graph, desc, pictures, height, width):
    model, stored = load(blob)
    check(stored == desc, "stored tensor description")
    gh, gw = height // OUTPUT_STRIDE + 1, width // OUTPUT_STRIDE + 1
    for label, img in pictures:
        frame = fit(img, height, width)
        x = frame.astype(np.float64) / 127.5 - 1.0
        x = np.pad(x, ((0, 1), (0, 1), (0, 0)))[None]
        ref = evaluate_reference(graph, {graph.placeholders[0].name: x})
        ref_heat = ref[output_index(graph, "heatmap_2/BiasAdd")]
        ref_off = ref[output_index(graph, "offset_2/BiasAdd")]
        ref_mid = np.concatenate([ref[output_index(graph, "displacement_fwd_2/BiasAdd")],
                                  ref[output_index(graph, "displacement_bwd_2/BiasAdd")]], 3)
        print(f" {width}x{height} on {label}:")
        check(ref_heat.shape == (1, gh, gw, 17), f"grid {ref_heat.shape[1:3]} instead of {gh}x{gw}")
        with torch.no_grad():
            inp = torch.from_numpy(frame)[None]
            heat, off, mid = (t.numpy() for t in PoseModel(graph, height, width).eval().floats(inp))
            outs = [t.numpy() for t in model(inp)]
        close("heatmaps (float)", heat, ref_heat, 1e-4)
        close("short offsets (float)", off, ref_off, 1e-4)
        close("mid offsets (float)", mid, ref_mid, 1e-4)
        # The model's integers, read with the quantisation its description
        # declares, are the graph's values: the description and the model
        # cannot disagree.
        for i, (name, r) in enumerate([("heatmaps", ref_heat), ("short offsets", ref_off), ("mid offsets", ref_mid)]):
            check(outs[i].dtype == np.uint8 and outs[i].shape == r.shape, f"{name} type or shape")
            d = np.abs(outs[i].astype(np.int32) - quantise_np(r, *declared_quantization(stored, i)))
            print(f"  {name} (uint8): {int(np.sum(d > 0))} of {d.size} one step off, max {int(d.max())}")
            check(d.max() <= 1 and np.mean(d > 0) < 0.01, f"quantised {name}")
        for i, c in ((3, 1), (4, 24), (5, 34)):
            check(outs[i].shape == (1, gh, gw, c) and not outs[i].any(), f"output {i} zero-filled")
        if label.startswith("noise"):
            continue
        # Plausibility: a person's nose and shoulders are found somewhere.
        best = 1.0 / (1.0 + np.exp(-ref_heat[0].reshape(-1, 17).max(0)))
        print("  best part scores: " + " ".join(f"{s:.2f}" for s in best))
        check(np.median(best) > 0.5, "no person found in " + label)


def check_movenet(blob, graph, desc, pictures):
    model, stored = load(blob)
    check(stored == desc, "stored tensor description")
    for label, img in pictures:
        frame = fit(img, 256, 256)
        ref = evaluate_reference(graph, {graph.placeholders[0].name: frame[None].astype(np.int32)})[0]
        with torch.no_grad():
            got = model(torch.from_numpy(frame)[None]).numpy()
        print(f" MoveNet on {label}:")
        check(got.shape == (1, 1, 17, 3) and got.dtype == np.float32, "output shape and type")
        close("keypoints", got, ref, 1e-4)
        if label.startswith("noise"):
            continue
        k = ref[0, 0]
        print("  scores: " + " ".join(f"{s:.2f}" for s in k[:, 2]))
        check(np.median(k[:, 2]) > 0.3, "no person found in " + label)
        # Upright person: eyes above shoulders above hips above ankles.
        rows = [k[[1, 2], 0].mean(), k[[5, 6], 0].mean(), k[[11, 12], 0].mean(), k[[15, 16], 0].mean()]
        check(all(a < b for a, b in zip(rows, rows[1:])), f"implausible pose in {label}: rows {rows}")


# --------------------------------------------------------------------------
# The plain graph form: the same network as a list of layers and one blob of
# little-endian weights, stored in the archive beside the TorchScript model
# (extra files "dnn.json" and "dnn.bin") for the inference service's oneDNN
# engine, which reads it without libtorch. Static arguments (shapes, axes,
# sizes) are resolved into the layers; convolution weights are stored as
# OIHW (depthwise: C x 1 x 1 x KH x KW) float32. The form is evaluated
# again from the file alone (evaluate_dnn) and checked like the module.

DNN_FORMAT = "ostrel-dnn-1"
DNN_CONV_OPS = ("_FusedConv2D", "FusedDepthwiseConv2dNative", "DepthwiseConv2dNative", "Conv2D")
DNN_BINARY_OPS = ("AddV2", "Add", "Sub", "Mul", "RealDiv", "FloorDiv", "SquaredDifference", "Minimum",
                  "Maximum", "Less", "Greater", "GreaterEqual", "Equal", "LogicalAnd")
DNN_UNARY_OPS = ("Identity", "Sqrt", "Sigmoid", "Abs", "Exp", "Reciprocal")


class DnnWriter:
    def __init__(self):
        self.nodes, self.blob, self.consts = [], bytearray(), {}

    def const(self, name, value):
        if name in self.consts:
            return name
        arr = np.asarray(value)
        if arr.dtype.kind == "f":
            arr, dtype = arr.astype("<f4"), "float32"
        elif arr.dtype.kind in "iu":
            arr, dtype = arr.astype("<i4"), "int32"
        elif arr.dtype.kind == "b":
            arr, dtype = arr.astype("u1"), "bool"
        else:
            raise ConversionError(f"constant {name}: type {arr.dtype} has no plain form")
        if any(n["name"] == name for n in self.nodes):
            raise ConversionError(f"plain form: layer {name} is named twice")
        while len(self.blob) % 64:
            self.blob.append(0)
        self.nodes.append({"name": name, "op": "Const", "dtype": dtype, "shape": list(arr.shape),
                           "offset": len(self.blob)})
        self.blob += np.ascontiguousarray(arr).tobytes()
        self.consts[name] = True
        return name

    def node(self, name, op, inputs, **attrs):
        if any(n["name"] == name for n in self.nodes):
            raise ConversionError(f"plain form: layer {name} is named twice")
        self.nodes.append(dict({"name": name, "op": op, "inputs": list(inputs)}, **attrs))
        return name


def dnn_network(w, graph, source, folded=None, values=None):
    """Appends the graph's nodes, its placeholder reading `source`. For the
    multi-person graph, folded (fold_shapes) turns its shape arithmetic
    into constants and values (every node's value on an input of the size
    the form is for) gives the shapes a StridedSlice is resolved with."""
    folded = folded or {}
    folded_nodes = {k.split(":")[0] for k in folded}
    renamed = {}  # outputs of a graph node written as layers of their own

    def static(ref):
        if ref in folded:
            return np.asarray(folded[ref]).astype(np.int64).tolist()
        return np.asarray(graph.consts[ref.split(":")[0]]).astype(np.int64).tolist()

    def ref(r):
        if r in renamed or r + ":0" in renamed:
            return renamed.get(r, renamed.get(r + ":0"))
        if r in folded:
            return w.const(r.replace(":", "/output"), folded[r])
        name = r.split(":")[0]
        if name in graph.consts:
            w.const(name, graph.consts[name])
        return r

    def shape_of(r):
        name, _, idx = r.partition(":")
        v = values[name]
        return list(np.shape(v[int(idx or 0)] if isinstance(v, list) else v))

    def strided_slice(name, src, node):
        """TensorFlow's StridedSlice as a plain slice of each input dimension
        (begin, end, stride; stride positive) and the resulting shape."""
        shape = shape_of(src)
        idx = strided_index(node, static(node.inputs[1]), static(node.inputs[2]), static(node.inputs[3]))
        real = sum(1 for i in idx if i is not None and i is not Ellipsis)
        dims = []  # (begin, end, stride) of each input dimension
        for i in idx:
            if i is None:
                continue
            if i is Ellipsis:
                dims += [(0, shape[len(dims) + k], 1) for k in range(len(shape) - real)]
                continue
            size = shape[len(dims)]
            if isinstance(i, int):
                b = i + size if i < 0 else i
                if not 0 <= b < size:
                    raise ConversionError(f"{node.name}: index {i} outside dimension {size}")
                i = slice(b, b + 1, 1)
            b, e, st = i.indices(size)
            dims.append((b, max(e, b), st))
        dims += [(0, size, 1) for size in shape[len(dims):]]
        out = list(np.zeros(shape, np.int8)[idx].shape)
        return w.node(name, "Slice", [ref(src)], begin=[d[0] for d in dims], end=[d[1] for d in dims],
                      stride=[d[2] for d in dims], shape=out)

    for node in graph.order:
        op, a, ins = node.op, node.attr, node.inputs
        if op == "Const" or node.name in folded_nodes:
            continue
        if op == "Placeholder":
            w.node(node.name, "Identity", [source])
        elif op in DNN_CONV_OPS:
            sh, sw, pad, act = conv_attrs(node)
            kern = graph.consts[ins[1].split(":")[0]]
            depthwise = "Depthwise" in op
            if depthwise:
                kh, kw, c, m = kern.shape
                if m != 1:
                    raise ConversionError(f"{node.name}: depthwise multiplier {m} has no plain form")
                wt = np.transpose(kern, (2, 3, 0, 1)).reshape(c, 1, 1, kh, kw)
            else:
                wt = np.transpose(kern, (3, 2, 0, 1))
            inputs = [ref(ins[0]), w.const(node.name + "/weights", wt)]
            if len(ins) > 2:
                inputs.append(ref(ins[2]))
            w.node(node.name, "Conv", inputs, stride=[sh, sw], padding=pad, depthwise=depthwise,
                   activation=(act[0].lower() if act else "none"))
        elif op in DNN_UNARY_OPS or op in ("GatherNd", "Select") or op in DNN_BINARY_OPS:
            w.node(node.name, {"AddV2": "Add"}.get(op, op), [ref(i) for i in ins])
        elif op == "AddN":
            # Left to right, one addition after the other.
            x = ref(ins[0])
            for k, i in enumerate(ins[1:], 1):
                x = w.node(node.name if k == len(ins) - 1 else f"{node.name}/add{k}", "Add", [x, ref(i)])
        elif op == "StridedSlice":
            strided_slice(node.name, ins[0], node)
        elif op == "Split":
            # Each part a slice of its own.
            axis, num = int(static(ins[0])), int(a["num_split"])
            shape = shape_of(ins[1])
            axis = axis + len(shape) if axis < 0 else axis
            if shape[axis] % num:
                raise ConversionError(f"{node.name}: {shape[axis]} does not split into {num}")
            part = shape[axis] // num
            for k in range(num):
                begin, end = [0] * len(shape), list(shape)
                begin[axis], end[axis] = k * part, (k + 1) * part
                out = list(shape)
                out[axis] = part
                renamed[f"{node.name}:{k}"] = w.node(f"{node.name}/part{k}", "Slice", [ref(ins[1])], begin=begin,
                                                     end=end, stride=[1] * len(shape), shape=out)
        elif op == "Tile":
            w.node(node.name, op, [ref(ins[0])], multiples=static(ins[1]))
        elif op == "MaxPool":
            if a.get("data_format", "NHWC") != "NHWC" or a["ksize"][0] != 1 or a["ksize"][3] != 1 or \
                    a["strides"][0] != 1 or a["strides"][3] != 1 or a.get("padding") not in ("SAME", "VALID"):
                raise ConversionError(f"{node.name}: this pooling has no plain form")
            w.node(node.name, op, [ref(ins[0])], size=a["ksize"][1:3], stride=a["strides"][1:3],
                   padding=a["padding"])
        elif op == "TopKV2":
            if not a.get("sorted", True):
                raise ConversionError(f"{node.name}: only sorted TopKV2 has a plain form")
            w.node(node.name, "TopK", [ref(ins[0])], k=int(static(ins[1])))
        elif op in ("Sum", "Max"):
            axes, keep = reduce_axes(node, static)
            w.node(node.name, op, [ref(ins[0])], axes=list(axes), keep_dims=keep)
        elif op == "Cast":
            to = {"DT_FLOAT": "float32", "DT_INT32": "int32", "DT_BOOL": "bool"}.get(a["DstT"])
            if not to:
                raise ConversionError(f"{node.name}: cast to {a['DstT']} has no plain form")
            w.node(node.name, "Cast", [ref(ins[0])], to=to)
        elif op in ("Unpack", "Pack"):
            w.node(node.name, op, [ref(i) for i in ins], axis=a.get("axis", 0))
        elif op == "ExpandDims":
            w.node(node.name, op, [ref(ins[0])], axis=int(static(ins[1])))
        elif op == "Squeeze":
            w.node(node.name, op, [ref(ins[0])], dims=list(a.get("squeeze_dims", [])))
        elif op == "Reshape":
            w.node(node.name, op, [ref(ins[0])], shape=static(ins[1]))
        elif op == "ConcatV2":
            w.node(node.name, "Concat", [ref(i) for i in ins[:-1]], axis=int(static(ins[-1])))
        elif op == "ArgMax":
            if a.get("output_type", "DT_INT64") != "DT_INT32":
                raise ConversionError(f"{node.name}: only int32 ArgMax has a plain form")
            w.node(node.name, op, [ref(ins[0])], axis=int(static(ins[1])))
        elif op == "ResizeBilinear":
            if a.get("align_corners", False) or not a.get("half_pixel_centers", False):
                raise ConversionError(f"{node.name}: only half-pixel bilinear resizing is supported")
            w.node(node.name, op, [ref(ins[0])], size=static(ins[1]))
        else:
            raise ConversionError(f"{node.name}: op {op} has no plain form")


def dnn_document(w, outputs):
    doc = {"format": DNN_FORMAT, "nodes": w.nodes, "outputs": outputs}
    return json.dumps(doc, separators=(",", ":")), bytes(w.blob)


INT8_FORMAT = "ostrel-dnn-int8-1"
# The calibration tool's tables (ostrel-infer-calibrate), one a network.
INT8_TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "int8")


def int8_document(network, dnn):
    """The archive's int8 table (dnn_int8.json) for a plain form: the
    network's table from tools/int8/NETWORK.json, each layer and scale
    checked against the form; a network without a table gets one that names
    no layer, so that in int8 it runs in fp32 throughout."""
    path = os.path.join(INT8_TABLES, network + ".json")
    if not os.path.exists(path):
        doc = {"format": INT8_FORMAT, "network": network, "calibration": None, "scales": {}, "int8": []}
    else:
        with open(path) as f:
            doc = json.load(f)
        check(doc.get("format") == INT8_FORMAT and doc.get("network") == network, f"{path}: format and network")
    nodes = {n["name"]: n for n in json.loads(dnn[0])["nodes"]}
    for name in doc["int8"]:
        check(nodes.get(name, {}).get("op") == "Conv", f"{path}: {name} is a convolution of the {network} form")
    for name, scale in doc["scales"].items():
        check(name in nodes and math.isfinite(scale) and scale > 0, f"{path}: the scale of {name}")
    return json.dumps(doc, separators=(",", ":"))


def dnn_pose(graph, height, width):
    """PoseNet as PoseModel computes it: the same prologue and quantisation."""
    w = DnnWriter()
    w.node("prologue/image", "Input", [], index=0)
    x = w.node("prologue/float", "Cast", ["prologue/image"], to="float32")
    x = w.node("prologue/div", "RealDiv", [x, w.const("prologue/127.5", np.float32(127.5))])
    x = w.node("prologue/sub", "Sub", [x, w.const("prologue/1", np.float32(1.0))])
    x = w.node("prologue/pad", "Pad", [x], paddings=[[0, 0], [0, 1], [0, 1], [0, 0]])
    dnn_network(w, graph, x)
    gh, gw = height // OUTPUT_STRIDE + 1, width // OUTPUT_STRIDE + 1
    heat = graph.outputs[output_index(graph, "heatmap_2/BiasAdd")]
    off = graph.outputs[output_index(graph, "offset_2/BiasAdd")]
    mid = w.node("epilogue/mid", "Concat", [graph.outputs[output_index(graph, "displacement_fwd_2/BiasAdd")],
                                            graph.outputs[output_index(graph, "displacement_bwd_2/BiasAdd")]], axis=3)
    outs = []
    for name, src, (zp, scale) in (("heatmaps", heat, HEATMAP_Q), ("short_offsets", off, SHORT_OFFSET_Q),
                                   ("mid_offsets", mid, MID_OFFSET_Q)):
        outs.append(w.node("epilogue/" + name, "Quantize", [src], scale=scale, zero_point=zp))
    for name, c in (("segments", 1), ("part_heatmaps", 24), ("long_offsets", 34)):
        outs.append(w.node("epilogue/" + name, "Zeros", [], shape=[1, gh, gw, c], dtype="uint8"))
    return dnn_document(w, outs)


def dnn_movenet(graph):
    w = DnnWriter()
    w.node("prologue/image", "Input", [], index=0)
    x = w.node("prologue/int", "Cast", ["prologue/image"], to="int32")
    dnn_network(w, graph, x)
    return dnn_document(w, [graph.outputs[0]])


def dnn_multipose(graph, folded, values):
    """MoveNet MultiPose as MultiPoseModel computes it, for the one input
    size folded and values were evaluated on: its post-processing too."""
    w = DnnWriter()
    w.node("prologue/image", "Input", [], index=0)
    x = w.node("prologue/int", "Cast", ["prologue/image"], to="int32")
    dnn_network(w, graph, x, folded, values)
    return dnn_document(w, [graph.outputs[0]])


def evaluate_dnn(text, blob, feeds):
    """The plain form evaluated from its own text and blob (numpy, float64)."""
    doc = json.loads(text)
    check(doc["format"] == DNN_FORMAT, "plain form format")
    vals = {}

    def get(r):
        name, _, idx = r.partition(":")
        v = vals[name]
        return v[int(idx or 0)] if isinstance(v, list) else v

    binary = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "RealDiv": np.divide,
              "FloorDiv": np.floor_divide, "SquaredDifference": lambda p, q: (p - q) ** 2,
              "Minimum": np.minimum, "Maximum": np.maximum, "Less": np.less, "Greater": np.greater,
              "GreaterEqual": np.greater_equal, "Equal": np.equal, "LogicalAnd": np.logical_and}
    unary = {"Sqrt": np.sqrt, "Sigmoid": lambda t: 1.0 / (1.0 + np.exp(-t)), "Abs": np.abs, "Exp": np.exp,
             "Reciprocal": lambda t: 1.0 / t}
    dtypes = {"float32": ("<f4", np.float64), "int32": ("<i4", np.int32), "bool": ("u1", np.bool_)}
    for n in doc["nodes"]:
        op, ins = n["op"], [get(i) for i in n.get("inputs", [])]
        if op == "Const":
            stored, held = dtypes[n["dtype"]]
            count = int(np.prod(n["shape"])) if n["shape"] else 1
            v = np.frombuffer(blob, np.dtype(stored), count, n["offset"]).reshape(n["shape"]).astype(held)
        elif op == "Input":
            v = np.asarray(feeds[n["index"]])
        elif op == "Conv":
            wt = ins[1]
            wt = np.transpose(wt[:, 0], (2, 3, 0, 1)) if n["depthwise"] else np.transpose(wt, (2, 3, 1, 0))
            v = np_conv(ins[0], wt, n["stride"][0], n["stride"][1], n["padding"], n["depthwise"])
            if len(ins) > 2:
                v = v + ins[2]
            v = {"relu6": lambda t: np.clip(t, 0, 6), "relu": lambda t: np.maximum(t, 0)}.get(
                n["activation"], lambda t: t)(v)
        elif op == "Identity":
            v = ins[0]
        elif op == "Cast":
            v = ins[0].astype(dtypes[n["to"]][1])
        elif op in binary:
            v = binary[op](ins[0], ins[1])
        elif op in unary:
            v = unary[op](ins[0])
        elif op == "Select":
            v = np.where(ins[0], ins[1], ins[2])
        elif op == "Slice":
            v = ins[0][tuple(slice(b, e, st) for b, e, st in zip(n["begin"], n["end"], n["stride"]))]
            v = v.reshape(n["shape"])
        elif op == "Tile":
            v = np.tile(ins[0], tuple(n["multiples"]))
        elif op == "MaxPool":
            v = np_max_pool_window(ins[0], *n["size"], *n["stride"], n["padding"])
        elif op == "TopK":
            order = np.argsort(-ins[0], axis=-1, kind="stable")[..., :n["k"]]
            v = [np.take_along_axis(ins[0], order, -1), order.astype(np.int32)]
        elif op in ("Sum", "Max"):
            v = (np.sum if op == "Sum" else np.max)(ins[0], axis=tuple(n["axes"]), keepdims=n["keep_dims"])
        elif op == "Unpack":
            v = [np.take(ins[0], i, axis=n["axis"]) for i in range(ins[0].shape[n["axis"]])]
        elif op == "Pack":
            v = np.stack(ins, axis=n["axis"])
        elif op == "ExpandDims":
            v = np.expand_dims(ins[0], n["axis"])
        elif op == "Squeeze":
            v = np.squeeze(ins[0], axis=tuple(n["dims"]) or None)
        elif op == "Reshape":
            v = np.reshape(ins[0], tuple(n["shape"]))
        elif op == "Concat":
            v = np.concatenate(ins, axis=n["axis"])
        elif op == "ArgMax":
            v = np.argmax(ins[0], axis=n["axis"]).astype(np.int32)
        elif op == "GatherNd":
            v = ins[0][tuple(np.moveaxis(ins[1].astype(np.int64), -1, 0))]
        elif op == "ResizeBilinear":
            v = np_resize_bilinear(ins[0], tuple(n["size"]), False, True)
        elif op == "Pad":
            v = np.pad(ins[0], n["paddings"])
        elif op == "Quantize":
            v = quantise_np(ins[0], n["zero_point"], n["scale"]).astype(np.uint8)
        elif op == "Zeros":
            v = np.zeros(n["shape"], np.uint8)
        else:
            raise ConversionError(f"plain form: unknown op {op}")
        vals[n["name"]] = v
    return [get(o) for o in doc["outputs"]]


def check_dnn_pose(dnn, graph, pictures, height, width):
    """The plain form against the graph: quantised outputs within one step."""
    text, blob = dnn
    for label, img in pictures:
        frame = fit(img, height, width)
        x = frame.astype(np.float64) / 127.5 - 1.0
        x = np.pad(x, ((0, 1), (0, 1), (0, 0)))[None]
        ref = evaluate_reference(graph, {graph.placeholders[0].name: x})
        mid = np.concatenate([ref[output_index(graph, "displacement_fwd_2/BiasAdd")],
                              ref[output_index(graph, "displacement_bwd_2/BiasAdd")]], 3)
        want = [ref[output_index(graph, "heatmap_2/BiasAdd")], ref[output_index(graph, "offset_2/BiasAdd")], mid]
        got = evaluate_dnn(text, blob, [frame[None]])
        print(f" plain form {width}x{height} on {label}:")
        for i, (name, q) in enumerate((("heatmaps", HEATMAP_Q), ("short offsets", SHORT_OFFSET_Q),
                                       ("mid offsets", MID_OFFSET_Q))):
            d = np.abs(got[i].astype(np.int32) - quantise_np(want[i], *q))
            print(f"  {name} (uint8): {int(np.sum(d > 0))} of {d.size} one step off, max {int(d.max())}")
            check(got[i].shape == want[i].shape and d.max() <= 1 and np.mean(d > 0) < 0.01, f"plain form {name}")
        check(len(got) == 6 and all(not g.any() for g in got[3:]), "plain form zero outputs")


def check_dnn_movenet(dnn, graph, pictures):
    text, blob = dnn
    for label, img in pictures:
        frame = fit(img, 256, 256)
        ref = evaluate_reference(graph, {graph.placeholders[0].name: frame[None].astype(np.int32)})[0]
        got = evaluate_dnn(text, blob, [frame[None]])[0]
        print(f" plain form MoveNet on {label}:")
        check(got.shape == (1, 1, 17, 3), "plain form keypoints shape")
        close("keypoints", got, ref, 1e-4)


def check_dnn_multipose(dnn, graph, pictures, height, width):
    """The plain form against the graph, post-processing included."""
    text, blob = dnn
    for label, img in pictures:
        frame = fit(img, height, width)
        ref = evaluate_reference(graph, {graph.placeholders[0].name: frame[None].astype(np.int32)})[0]
        got = evaluate_dnn(text, blob, [frame[None]])[0]
        print(f" plain form MultiPose {width}x{height} on {label}:")
        check(got.shape == (1, MULTIPOSE_PEOPLE, MULTIPOSE_VALUES), "plain form people shape")
        close("people", got, ref, 1e-4)


def check_multipose(blob, graph, desc, pictures, height, width):
    """The written multi-person model against the graph evaluated directly,
    post-processing included: all six people, keypoints, boxes and scores."""
    model, stored = load(blob)
    check(stored == desc, "stored tensor description")
    for label, img in pictures:
        frame = fit(img, height, width)
        ref = evaluate_reference(graph, {graph.placeholders[0].name: frame[None].astype(np.int32)})[0]
        with torch.no_grad():
            got = model(torch.from_numpy(frame)[None]).numpy()
        print(f" MultiPose {width}x{height} on {label}:")
        shape = (1, MULTIPOSE_PEOPLE, MULTIPOSE_VALUES)
        check(ref.shape == shape, f"graph output shape {ref.shape}")
        check(got.shape == shape and got.dtype == np.float32, "output shape and type")
        close("people", got, ref, 1e-4)
        if label.startswith("noise"):
            continue
        best = ref[0, int(np.argmax(ref[0, :, 55]))]
        k = best[:51].reshape(17, 3)
        print(f"  best person score {best[55]:.2f}, box {np.round(best[51:55], 2).tolist()}")
        check(best[55] > 0.3, "no person found in " + label)
        rows = [k[[1, 2], 0].mean(), k[[5, 6], 0].mean(), k[[11, 12], 0].mean(), k[[15, 16], 0].mean()]
        check(all(a < b for a, b in zip(rows, rows[1:])), f"implausible pose in {label}: rows {rows}")
        check(best[51] <= k[:, 0].min() + 0.05 and best[53] >= k[:, 0].max() - 0.05, "box around the keypoints")


def convert_multipose(models_dir, pictures, size, extra_sizes, out, also_out):
    """The multi-person model at the package's size into out, and at each
    further size into also_out/WxH/, each checked; {path: bytes}."""
    graph = Graph(os.path.join(models_dir, "movenet-multipose.json"))
    results = {}
    targets = [(size, out)] + [(s, os.path.join(also_out, f"{s[0]}x{s[1]}")) for s in dict.fromkeys(extra_sizes)]
    for (w, h), folder in targets:
        desc = multipose_description(h, w)
        feeds = {graph.placeholders[0].name: np.zeros((1, h, w, 3), np.int32)}
        values = evaluate_reference(graph, feeds, every_value=True)
        folded = fold_shapes(graph, feeds, values)
        dnn = dnn_multipose(graph, folded, values)
        blob = save(MultiPoseModel(graph, h, w, folded), torch.zeros((1, h, w, 3), dtype=torch.uint8), desc,
                    MULTIPOSE_FILE, dnn, int8_document("movenet-multipose", dnn))
        check_multipose(blob, graph, desc, pictures, h, w)
        check_dnn_multipose(dnn, graph, pictures[:1] + pictures[-1:], h, w)
        results[os.path.join(folder, MULTIPOSE_FILE)] = blob
    return results


def write_atomic(path, blob):
    d = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".convert-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def size_parser(stride, largest):
    """An argparse type for WIDTHxHEIGHT: multiples of the model's stride,
    landscape like the frame, 64 <= height <= width <= largest."""
    def parse(text):
        try:
            w, h = (int(v) for v in text.lower().split("x"))
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text}: expected WIDTHxHEIGHT")
        if w % stride or h % stride or not 64 <= h <= w <= largest:
            raise argparse.ArgumentTypeError(f"{text}: width and height must be multiples of {stride}, "
                                             f"64 <= height <= width <= {largest}")
        return w, h
    return parse


# PoseNet: multiples of the stride keep grid cell * 16 on a pixel of the
# input (symmetric padding in every stride-2 layer).
parse_size = size_parser(OUTPUT_STRIDE, 4096)
parse_multipose_size = size_parser(MULTIPOSE_STRIDE, 1280)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", required=True,
                    help="folder with posenet.json, movenet-thunder.json and movenet-multipose.json")
    ap.add_argument("--out", required=True, help="folder the four model files are written to")
    ap.add_argument("--pose-input", type=parse_size, default=(1280, 720),
                    help="input size of the landscape PoseNet model in --out (WIDTHxHEIGHT)")
    ap.add_argument("--also-pose-input", type=parse_size, action="append", default=[],
                    help="a further PoseNet input size, written into --also-out/WxH/")
    ap.add_argument("--also-out", help="folder for the --also-pose-input models")
    ap.add_argument("--multipose-input", type=parse_multipose_size, default=(256, 160),
                    help="input size of the multi-person model in --out (WIDTHxHEIGHT, multiples of 32)")
    ap.add_argument("--also-multipose-input", type=parse_multipose_size, action="append", default=[],
                    help="a further multi-person model input size, written into --also-out/WxH/")
    ap.add_argument("--check-image", action="append", default=[], help="PNG picture of a person for the checks")
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args()
    if (args.also_pose_input or args.also_multipose_input) and not args.also_out:
        ap.error("--also-pose-input and --also-multipose-input need --also-out")
    torch.set_num_threads(args.threads)
    # Every shape in these graphs is static: the tracer's notes about
    # shape arithmetic done in Python do not apply.
    warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
    torch.manual_seed(0)
    try:
        if not args.check_image:
            raise ConversionError("give at least one --check-image picture of a person")
        pictures = [(os.path.basename(p), read_png(p)) for p in args.check_image]
        rng = np.random.default_rng(1)
        noise = [("noise", rng.integers(0, 256, (200, 300, 3), dtype=np.uint8))]

        posenet = Graph(os.path.join(args.models, "posenet.json"))
        movenet = Graph(os.path.join(args.models, "movenet-thunder.json"))
        results = {}
        targets = [(args.pose_input, args.out)]
        for size in args.also_pose_input:
            if size not in [t[0] for t in targets[1:]]:
                targets.append((size, os.path.join(args.also_out, f"{size[0]}x{size[1]}")))
        for (w, h), folder in targets:
            for height, width, name in ((h, w, LANDSCAPE_FILE), (w, h, PORTRAIT_FILE)):
                desc = pose_description(height, width)
                example = torch.zeros((1, height, width, 3), dtype=torch.uint8)
                dnn = dnn_pose(posenet, height, width)
                blob = save(PoseModel(posenet, height, width), example, desc, name, dnn, int8_document("posenet", dnn))
                pics = pictures if height < width else pictures[:1]
                check_pose(blob, posenet, desc, pics + noise, height, width)
                check_dnn_pose(dnn, posenet, pictures[:1] + noise, height, width)
                results[os.path.join(folder, name)] = blob
        desc = movenet_description()
        dnn = dnn_movenet(movenet)
        blob = save(MoveNetModel(movenet), torch.zeros((1, 256, 256, 3), dtype=torch.uint8), desc, MOVENET_FILE, dnn,
                    int8_document("movenet-thunder", dnn))
        check_movenet(blob, movenet, desc, pictures + noise)
        check_dnn_movenet(dnn, movenet, pictures + noise)
        results[os.path.join(args.out, MOVENET_FILE)] = blob
        results.update(convert_multipose(args.models, pictures + noise, args.multipose_input,
                                         args.also_multipose_input, args.out, args.also_out))
    except (ConversionError, KeyError, ValueError, OSError) as e:
        print(f"convert_models: {e}", file=sys.stderr)
        return 1
    for path, blob in results.items():
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        write_atomic(path, blob)
        print(f"wrote {path} ({len(blob)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
