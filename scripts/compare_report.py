#!/usr/bin/python3
"""The figures of scripts/compare.sh: its table for one picture, and its charts.

    compare_report.py table --format png|jpeg --picture LABEL --jobs DIR --results hyperfine.json
                            --input IN --size WxH --radius R --colour R,G,B --blocks jpeg_blocks --data results.tsv
    compare_report.py chart --format png|jpeg --data results.tsv --radius R --out chart.png

`table` reads the jobs' list (name, smoothing, output, name in the chart),
hyperfine's results and the max RSS files, prints the markdown table and the
targets for roundcorners, and adds one line per job to the data file. `chart`
draws a data file with gnuplot (scripts/compare_chart.gp): for each picture,
each charted tool's time and output size over the input's (and, for JPEG,
the blocks changed outside the corners).
"""
import argparse
import csv
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = ["picture", "tool", "chart", "smooth", "median", "low", "high", "runs", "rss_mb", "size_mb",
          "size_ratio", "corners_ok", "blocks", "changed", "outside", "blocks_note"]


def point(path, x, y):
    text = subprocess.run(["vips", "getpoint", path, str(x), str(y)], capture_output=True, text=True).stdout
    return [round(float(v)) for v in text.split()]


def near(a, b, tolerance):
    return len(a) == len(b) and all(abs(p - q) <= tolerance for p, q in zip(a, b))


def count_blocks(tool, radius, source, output):
    """jpeg_blocks' total line as (blocks, changed, outside), and its note."""
    text = subprocess.run([tool, "--radius", str(radius), source, output], capture_output=True, text=True,
                          check=True).stdout
    note = ""
    for line in text.splitlines():
        if line.startswith("every block counted as changed"):
            note = line.split(": ", 1)[1]
        total = re.match(r"total +(\d+) blocks, \d+ cover the corners: (\d+) changed, (\d+) outside", line)
        if total:
            return tuple(int(v) for v in total.groups()), note
    raise RuntimeError(f"no total line from {tool}: {text}")


def table(args):
    width, height = (int(v) for v in args.size.split("x"))
    jobs = [line.rstrip("\n").split("\t") for line in open(os.path.join(args.jobs, "list"))]
    results = json.load(open(args.results))["results"]
    jpeg = args.format == "jpeg"
    source_size = os.path.getsize(args.input) / 1e6
    # The result is right where it matters: the corner pixel is the colour, the
    # centre pixel the photo's (JPEG: within what a lossy encode moves them).
    centre = point(args.input, width // 2, height // 2)
    want = [int(v) for v in args.colour.split(",")]
    rows = []
    for i, ((name, smooth, path, chart), result) in enumerate(zip(jobs, results)):
        rss = max(int(v) for v in open(os.path.join(args.jobs, f"{i}.rss")).read().split()) / 1024
        row = dict(picture=args.picture, tool=name, chart=chart, smooth=smooth, median=result["median"],
                   low=min(result["times"]), high=max(result["times"]), runs=len(result["times"]), rss_mb=rss,
                   size_mb=None, size_ratio=None, corners_ok="", blocks=None, changed=None, outside=None,
                   blocks_note="")
        if path != "-":
            row["size_mb"] = os.path.getsize(path) / 1e6
            row["size_ratio"] = row["size_mb"] / source_size
            if smooth != "-":
                ok = (near(point(path, 0, 0), want, 4 if jpeg else 0)
                      and near(point(path, width // 2, height // 2), centre, 16 if jpeg else 0))
                row["corners_ok"] = "yes" if ok else "NO"
            if jpeg:
                (row["blocks"], row["changed"], row["outside"]), row["blocks_note"] = \
                    count_blocks(args.blocks, args.radius, args.input, path)
        rows.append(row)

    reference = {r["smooth"]: r for r in rows if r["tool"] in ("roundcorners", "roundcorners --no-smooth")}
    blocks_head = " | blocks changed: outside the corners / all, of the picture's" if jpeg else ""
    print(f"| {args.picture}, input {source_size:.1f} MB | median s (min–max, runs) | peak RSS MB | output MB "
          f"| output / input | corners ok{blocks_head} | roundcorners time / this | memory / this | size / this |")
    print("| --- " * (9 + jpeg) + "|")
    for r in rows:
        ref = reference.get(r["smooth"], reference["on"])
        ratios = ["", "", ""] if r is ref else [
            f"{ref['median'] / r['median']:.2f}", f"{ref['rss_mb'] / r['rss_mb']:.2f}",
            f"{ref['size_mb'] / r['size_mb']:.3f}" if r["size_mb"] else "—"]
        cells = [r["tool"], f"{r['median']:.2f} ({r['low']:.2f}–{r['high']:.2f}, {r['runs']})",
                 f"{r['rss_mb']:.0f}", f"{r['size_mb']:.2f}" if r["size_mb"] else "—",
                 f"{r['size_ratio']:.3f}" if r["size_ratio"] else "—", r["corners_ok"] or "—"]
        if jpeg:
            blocks = "—"
            if r["blocks"] is not None:
                blocks = f"{r['outside']} / {r['changed']} of {r['blocks']}"
                if r["blocks_note"]:
                    blocks += f" ({r['blocks_note']}: all counted)"
            cells.append(blocks)
        print("| " + " | ".join(cells + ratios) + " |")
    print("Ratios compare with roundcorners at the same smoothing (the floors with smoothing on);"
          " below 1 means roundcorners is ahead.")
    targets(rows, jpeg)

    new = not os.path.exists(args.data)
    with open(args.data, "a", newline="") as file:
        writer = csv.DictWriter(file, FIELDS, delimiter="\t")
        if new:
            writer.writeheader()
        writer.writerows({k: ("" if v is None else v) for k, v in r.items()} for r in rows)


def targets(rows, jpeg):
    """One line per target for roundcorners (default), met or missed."""
    by_chart = {r["chart"]: r for r in rows if r["chart"] != "-"}
    rc = by_chart["roundcorners"]
    checks = []

    def time_over(peer, most):
        if peer in by_chart:
            ratio = rc["median"] / by_chart[peer]["median"]
            checks.append((f"time / {peer} {ratio:.3f}", f"at most {most:.3f}", ratio <= most))

    if jpeg and "baseline" in rc["picture"]:
        time_over("libvips pipeline", 1 / 3)
        checks.append((f"peak memory {rc['rss_mb']:.0f} MB", "under 40 MB", rc["rss_mb"] < 40))
    elif jpeg:
        time_over("libvips pipeline", 1)
    if jpeg:
        checks.append((f"blocks changed outside the corners {rc['outside']}", "0", rc["outside"] == 0))
        # Smaller is no fault: an input with the standard Huffman tables comes
        # out smaller, as the output's tables are optimised.
        checks.append((f"output / input {rc['size_ratio']:.4f}", "at most 1 % larger", rc["size_ratio"] <= 1.01))
    else:
        time_over("libvips pipeline", 1 / 8)
        time_over("ImageMagick", 1 / 12)
        checks.append((f"output / input {rc['size_ratio']:.4f}", "within 2 %", abs(rc["size_ratio"] - 1) <= 0.02))
    time_over("sharp", 1)
    print("Targets for roundcorners: " + "; ".join(
        f"{what} ({target}: {'met' if ok else 'MISSED'})" for what, target, ok in checks) + ".")
    full = by_chart.get("roundcorners --recompress")
    if not jpeg and full:
        # The full encode holds the same rows; the splice adds its reading of
        # the compressed stream and the compressed tail.
        print(f"Peak memory / --recompress: {rc['rss_mb'] / full['rss_mb']:.2f}.")


def colour(tool):
    """roundcorners in blues (dark as it runs by default), libvips in orange,
    ImageMagick in green, sharp in purple; a variant of a tool lighter."""
    for start, plain, variant in (("roundcorners", "#1f4e9c", "#86aee6"), ("libvips", "#e07b20", "#f5bf83"),
                                  ("ImageMagick", "#3a9a48", "#95d09d"), ("sharp", "#7b3fa0", "#c9a3e0")):
        if tool.startswith(start):
            return plain if tool == start or tool == start + " pipeline" else variant
    return "#9a9a9a"


def chart(args):
    rows = list(csv.DictReader(open(args.data), delimiter="\t"))
    pictures = list(dict.fromkeys(r["picture"] for r in rows))
    tools = list(dict.fromkeys(r["chart"] for r in rows if r["chart"] != "-"))
    value = {(r["picture"], r["chart"]): r for r in rows}
    base = os.path.splitext(args.data)[0]
    jpeg = args.format == "jpeg"
    panels = [("time", "median")] + [("size", "size_ratio")]
    if jpeg:
        panels.append(("blocks", "outside"))
    for panel, field in panels:
        with open(f"{base}-{panel}.dat", "w") as file:
            for i, picture in enumerate(pictures):
                cells = []
                for tool in tools:
                    r = value.get((picture, tool))
                    if r is None or r[field] == "":
                        cells.append("-")
                    elif panel == "blocks":  # outside the corners, in % of the picture's blocks
                        cells.append(f"{100 * int(r['outside']) / int(r['blocks']):.4f}")
                    else:
                        cells.append(r[field])
                file.write(f"{i} " + " ".join(cells) + "\n")
    times = [float(r["median"]) for r in rows if r["chart"] in tools]
    quote = lambda s: '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    # A picture's label: its size on the first line, the rest (JPEG's kind) below.
    labels = [quote(re.sub(r"(\d)x(\d)", r"\1×\2", p)).replace(" ", "\\n", 1) for p in pictures]
    setup = [f"data = {quote(base)}", f"out = {quote(args.out)}", f"tools = {len(tools)}",
             f"pictures = {len(pictures)}", f"panels = {len(panels)}",
             f"logtime = {1 if max(times) > 12 * min(times) else 0}",
             f"array tool[{len(tools)}]"]
    setup.append(f"array colour[{len(tools)}]")
    for j, t in enumerate(tools):
        setup += [f"tool[{j + 1}] = {quote(t)}", f"colour[{j + 1}] = {quote(colour(t))}"]
    setup.append("set xtics (" + ", ".join(f"{label} {i}" for i, label in enumerate(labels)) + ")")
    kind = "JPEG" if jpeg else "PNG"
    setup.append(f"title = {quote(f'Rounding the corners of a photo-like {kind} (R = {args.radius})')}")
    notes = {}  # why blocks could not be compared: the tools
    for r in rows:
        if r["chart"] in tools and r["blocks_note"] and r["chart"] not in notes.setdefault(r["blocks_note"], []):
            notes[r["blocks_note"]].append(r["chart"])
    note = "; ".join(f"every block of {' and '.join(t)} counted as changed: {why} from the input's"
                     for why, t in notes.items())
    setup.append(f"blocksnote = {quote(note)}")
    with open(f"{base}-setup.gp", "w") as file:
        file.write("\n".join(setup) + "\n")
    subprocess.run(["gnuplot", "-e", f"load {quote(base + '-setup.gp')}", os.path.join(HERE, "compare_chart.gp")],
                   check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=["table", "chart"])
    parser.add_argument("--format", choices=["png", "jpeg"], required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--radius", type=int, required=True)
    for name in ("picture", "jobs", "results", "input", "size", "colour", "blocks", "out"):
        parser.add_argument("--" + name)
    args = parser.parse_args()
    table(args) if args.mode == "table" else chart(args)


if __name__ == "__main__":
    sys.exit(main())
