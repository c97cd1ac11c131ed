#!/usr/bin/python3
"""How much int8 convolutions would give on this processor: a MobileNet v1
0.75 of PoseNet's shape (output stride 16) on a 1281 x 721 picture, in
float and quantised (per-channel weights, per-tensor activations) with one
of libtorch's quantised engines, timed at N threads.

  bench/int8_probe.py [--threads 2] [--engine onednn|qnnpack]

A probe of the engine's speed only: the weights are random and the
quantised network's outputs are not compared with anything.
"""
import argparse
import time

import torch
import torch.nn as nn

LAYERS = [(64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 1)] + [(512, 1)] * 5 + [(1024, 1), (1024, 1)]
ALPHA = 0.75


class MobileNet(nn.Module):
    def __init__(self):
        super().__init__()
        c = int(32 * ALPHA)
        layers = [nn.Conv2d(3, c, 3, 2, 1), nn.ReLU()]
        for out, stride in LAYERS:
            o = int(out * ALPHA)
            layers += [nn.Conv2d(c, c, 3, stride, 1, groups=c), nn.ReLU(), nn.Conv2d(c, o, 1), nn.ReLU()]
            c = o
        layers.append(nn.Conv2d(c, 17, 1))
        self.body = nn.Sequential(*layers)
        self.quant = torch.quantization.QuantStub()
        self.dequant = torch.quantization.DeQuantStub()

    def forward(self, x):
        return self.dequant(self.body(self.quant(x)))


def median_ms(module, x, runs=5):
    with torch.inference_mode():
        module(x)
        module(x)
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            module(x)
            times.append(time.perf_counter() - t)
    return sorted(times)[runs // 2] * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--engine", default="onednn", choices=torch.backends.quantized.supported_engines)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.backends.quantized.engine = args.engine
    torch.manual_seed(0)
    model = MobileNet().eval()
    x = torch.rand(1, 3, 721, 1281).contiguous(memory_format=torch.channels_last)
    print(f"float: {median_ms(torch.jit.freeze(torch.jit.trace(model, x)), x):.0f} ms")
    model.qconfig = torch.quantization.get_default_qconfig(args.engine)
    body = list(model.body)
    pairs = [[str(i), str(i + 1)] for i, m in enumerate(body[:-1])
             if isinstance(m, nn.Conv2d) and isinstance(body[i + 1], nn.ReLU)]
    torch.quantization.fuse_modules(model.body, pairs, inplace=True)
    prepared = torch.quantization.prepare(model)
    with torch.no_grad():
        prepared(x)
    quantised = torch.quantization.convert(prepared)
    print(f"int8 ({args.engine}): {median_ms(torch.jit.freeze(torch.jit.trace(quantised, x)), x):.0f} ms")


if __name__ == "__main__":
    main()
