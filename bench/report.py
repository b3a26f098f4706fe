#!/usr/bin/env python3
"""Prints each benchmark beside its reference and the ratio between them.

A pair is (benchmark, reference, what is compared): a ratio above 1 means
the benchmark is that many times slower than its reference."""
import json
import sys

# (benchmark name prefix, reference name prefix, metric)
PAIRS = [
    ("BM_FramePlain/", "BM_Memcpy/", "time"),
    ("BM_FrameBrotli/", "BM_BrotliDirect/", "time"),
    ("BM_PeerRoundTrip", "BM_RawTcpPingPong", "p50_us"),
    ("BM_Plain", "BM_MemcpyReference", "time"),
    ("BM_IgnoreIndexed", "BM_IgnoreLinearReference", "time"),
    ("BM_GrepLiteral", "BM_RgLiteral", "time"),
    ("BM_GrepLiteral", "BM_GrepRLiteral", "time"),
    ("BM_GrepRegex", "BM_RgRegex", "time"),
    ("BM_ParallelGrepLiteral", "BM_RgAllLiteral", "time"),
    ("BM_ParallelGrepRegex", "BM_RgAllRegex", "time"),
    ("BM_GlobHpp", "BM_RgFilesHpp", "time"),
    ("BM_NodeRead", "BM_RawPread", "time"),
    ("BM_NodeUpload", "BM_RawWrite", "time"),
    ("BM_NodeStart", "BM_CatStartReference", "time"),
    ("BM_ProcStartToExit", "BM_PosixSpawnWait", "time"),
    ("BM_ProcReadThroughput", "BM_PreadReference", "time"),
    ("BM_LinkRead/", "BM_RawLoopbackTcp", "time"),
    ("BM_LinkRead4/", "BM_RawLoopbackTcp", "time"),
    ("BM_LinkRead/", "BM_LocalRead/", "time"),
    ("BM_LinkStat", "BM_RawLoopbackPingPong", "p50_us"),
    ("BM_LinkStat", "BM_RawLoopbackPingPong", "p99_us"),
    ("BM_TqxRoundTrip", "BM_CurlGatePost", "time"),
    ("BM_TqxRoundTrip", "BM_CurlGatePost", "p50_us"),
    ("BM_RuntimeInstall", "BM_CurlShaTarReference", "time"),
    ("BM_UpdateDownloadVerify", "BM_CurlMinisignReference", "time"),
    ("BM_GateRoundTrip", "BM_RawHttpRoundTrip", "p50_us"),
    ("BM_GateRoundTrip", "BM_RawHttpRoundTrip", "p99_us"),
    ("BM_NodeRequestStatus", "BM_RawPipePingPong", "p50_us"),
    ("BM_NodeRequestStatus", "BM_RawPipePingPong", "p99_us"),
    ("BM_NodeRequestStatus", "BM_RawNodeStatus", "p50_us"),
    ("BM_StartNodeToFirstStatus", "BM_RawNodeToFirstStatus", "time"),
    ("BM_SlowCloudBurst", "BM_SlotBound", "rss_peak_kb"),
    ("BM_SlowCloudBurst", "BM_SlotBound", "threads"),
    ("BM_ComputerThumbnail", "BM_GdkPixbufThumbnailer", "time"),
    ("BM_ComputerThumbnail", "BM_PixbufScalePng", "time"),
    ("BM_ComputerReadFile", "BM_RawNodeRead", "time"),
    ("BM_DesktopStartToLoaded", "BM_BareWebViewStartToLoaded", "time"),
    ("BM_DesktopStartToLoaded", "BM_BareWebViewStartToLoaded", "rss_own_kb"),
    ("BM_DesktopStartToLoaded", "BM_BareWebViewStartToLoaded", "rss_window_kb"),
]


def load(paths):
    runs = {}
    for p in paths:
        with open(p) as f:
            for b in json.load(f)["benchmarks"]:
                runs[b["name"]] = b
    return runs


def metric(b, m):
    if m == "time":
        return b["real_time"], b["time_unit"]
    if m.endswith("_kb"):
        return b[m], "kB"
    if m == "threads":
        return b[m], "threads"
    return b[m], "us"


def main():
    runs = load(sys.argv[1:])
    shown = set()
    for bench, ref, m in PAIRS:
        for name, b in sorted(runs.items()):
            if not name.startswith(bench):
                continue
            suffix = name[len(bench):]
            rname = next((r for r in runs if r.startswith(ref) and r[len(ref):] == suffix), None)
            if rname is None:
                rname = next((r for r in runs if r.startswith(ref)), None)
            v, unit = metric(b, m)
            label = name if m in ("time", "p50_us", "p99_us") else f"{name} {m}"
            if rname is None:
                print(f"{label:45s} {v:12.1f} {unit}")
                continue
            rv, _ = metric(runs[rname], m)
            print(f"{label:45s} {v:12.1f} {unit}   {rname:35s} {rv:12.1f} {unit}   ratio {v / rv:6.2f}x")
            shown.update({name, rname})
    for name, b in sorted(runs.items()):
        if name not in shown:
            extra = {k: v for k, v in b.items() if k.endswith("_us") or k.endswith("_ms") or k.endswith("per_second") or k == "per_path"}
            print(f"{name:45s} {b['real_time']:12.1f} {b['time_unit']}   {extra if extra else ''}")


if __name__ == "__main__":
    main()
