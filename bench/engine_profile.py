#!/usr/bin/python3
"""Where an inference of a converted model spends its time, operator by
operator (libtorch's profiler), and, with --xnnpack OUT, the same model with
its convolutions rewritten as XNNPACK operators, written to OUT for
bench_infer (BENCH_PACKAGE=folder) to time in the service itself.

  bench/engine_profile.py build/package/MODEL [--threads 2] [--xnnpack OUT]

Run with Debian's interpreter (python3-torch). Python's timings are not the
service's: the service also tunes the allocator (see docs/performance.md).
"""
import argparse
import io
import json

import torch
from torch.utils.mobile_optimizer import optimize_for_mobile


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--xnnpack", metavar="OUT", help="write the XNNPACK form of the model here")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    extra = {"infer.json": ""}
    model = torch.jit.load(args.model, map_location="cpu", _extra_files=extra)
    desc = json.loads(extra["infer.json"])
    dtypes = {"uint8": torch.uint8, "float32": torch.float32, "int32": torch.int32}
    inputs = [torch.randint(0, 256, t["shape"], dtype=dtypes[t["dtype"]]) for t in desc["inputs"]]
    if args.xnnpack:
        packed = optimize_for_mobile(model)
        buf = io.BytesIO()
        torch.jit.save(packed, buf, _extra_files={"infer.json": extra["infer.json"]})
        with open(args.xnnpack, "wb") as f:
            f.write(buf.getvalue())
        with torch.inference_mode():
            a, b = model(*inputs), packed(*inputs)
        for i, (x, y) in enumerate(zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,))):
            d = (x.to(torch.float64) - y.to(torch.float64)).abs()
            print(f"output {i}: max difference {d.max().item():.3g}, {int((d > 0).sum())} of {d.numel()} differ")
        model = packed
    with torch.inference_mode():
        for _ in range(2):
            model(*inputs)
        with torch.autograd.profiler.profile() as prof:
            for _ in range(args.runs):
                model(*inputs)
    print(prof.key_averages().table(sort_by="self_cpu_time_total", row_limit=12))


if __name__ == "__main__":
    main()
