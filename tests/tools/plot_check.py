#!/usr/bin/env python3
"""scripts/plot-monitoring on logs of known content: the CSV rows it makes
(times from the wrap counter and the milliseconds, the converter's columns
empty while it is off, other lines passed over, a line glued to an echo in a
raw capture still read), the SVG's lines (one per channel, in time order,
inside the chart, the largest value highest), and its refusals."""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

tool = os.path.join(sys.argv[1], "scripts", "plot-monitoring")
SVG = "{http://www.w3.org/2000/svg}"
failed = 0


def check(what, ok, detail=""):
    global failed
    if not ok:
        failed += 1
        print(f"FAIL: {what} {detail}")


T = "1085 1085 1085 1085 1085 1085 1085 1085 "
AD = "24243334 24260711 24286768 24304135 24321506 24338882 24356246 24373616 "
# (what, log text, expected CSV rows after the header)
CASES = [
    ("a client log", f"0 20000 {T}no AD7794 found\nshutter opened\n0 30000 {T}no AD7794 found\n",
     ["20.000,1085,1085,1085,1085,1085,1085,1085,1085,,,,,,,,", "30.000,1085,1085,1085,1085,1085,1085,1085,1085,,,,,,,,"]),
    ("the converter's values once the scan runs", f"0 20000 {T}no AD7794 found\nADC ready\n0 30000 {T}{AD}\n",
     ["20.000," + ",".join(["1085"] * 8) + "," * 8, "30.000," + ",".join(["1085"] * 8) + "," + AD.strip().replace(" ", ",")]),
    ("a raw capture: the echo glued to the first line", f"M0 10000 {T}no AD7794 found\n",
     ["10.000," + ",".join(["1085"] * 8) + "," * 8]),
    ("the millisecond counter's wraps", f"1 5 {T}no AD7794 found\n",
     [f"{(2**32 + 5) / 1000:.3f}," + ",".join(["1085"] * 8) + "," * 8]),
    ("replies that are no monitoring line", f"0 100\nT\nTRD resistance: {T.replace(' ', chr(9))}\n0 5 1 2 3\n"
     f"0 40000 1000 1001 1002 1003 1004 1005 1006 1007 no AD7794 found\n",
     ["40.000,1000,1001,1002,1003,1004,1005,1006,1007,,,,,,,,"]),
]

with tempfile.TemporaryDirectory() as d:
    log, out = os.path.join(d, "log.txt"), os.path.join(d, "out")
    for what, text, rows in CASES:
        with open(log, "w") as f:
            f.write(text)
        r = subprocess.run([tool, log, out], capture_output=True, text=True)
        check(what, r.returncode == 0, r.stderr)
        if r.returncode:
            continue
        csv = open(out + ".csv").read().splitlines()
        check(what + ": header", csv[0] == "time_s," + ",".join(f"trd{i}" for i in range(8)) + ","
              + ",".join(f"ad{i}" for i in range(8)), csv[0])
        check(what + ": rows", csv[1:] == rows, f"{csv[1:]} != {rows}")
        root = ET.parse(out + ".svg").getroot()
        lines = root.findall(SVG + "polyline")
        check(what + ": a line per channel", len(lines) == (16 if AD in text else 8), str(len(lines)))

    # A rising channel: its points go right with time and up with the value,
    # inside the chart's frame.
    with open(log, "w") as f:
        for k in range(10):
            f.write(f"0 {10000 * (k + 1)} " + " ".join(str(1000 + k * (c + 1)) for c in range(8)) + " no AD7794 found\n")
    r = subprocess.run([tool, log], capture_output=True, text=True)
    check("default output name", r.returncode == 0 and os.path.exists(os.path.join(d, "log.svg")), r.stderr)
    root = ET.parse(os.path.join(d, "log.svg")).getroot()
    frame = root.find(SVG + "rect[@stroke]")
    x0, y0 = float(frame.get("x")), float(frame.get("y"))
    x1, y1 = x0 + float(frame.get("width")), y0 + float(frame.get("height"))
    for line in root.findall(SVG + "polyline"):
        pts = [tuple(map(float, p.split(","))) for p in line.get("points").split()]
        check("ten points", len(pts) == 10, line.get("class"))
        check("time goes right", all(a[0] < b[0] for a, b in zip(pts, pts[1:])), line.get("class"))
        check("rising values go up", all(a[1] > b[1] for a, b in zip(pts, pts[1:])), line.get("class"))
        check("inside the frame", all(x0 <= x <= x1 and y0 <= y <= y1 for x, y in pts), line.get("class"))
    top = min(float(p.split(",")[1]) for l in root.findall(SVG + "polyline") for p in l.get("points").split())
    last = root.findall(SVG + "polyline")[7].get("points").split()[-1]
    check("the largest value is the highest point", float(last.split(",")[1]) == top, last)

    # Refusals: no monitoring line (status 1), no file, no argument (2).
    with open(log, "w") as f:
        f.write("0 100\nT\n")
    r = subprocess.run([tool, log], capture_output=True, text=True)
    check("no monitoring lines", r.returncode == 1 and "no monitoring lines" in r.stderr, r.stderr)
    r = subprocess.run([tool, os.path.join(d, "none.txt")], capture_output=True, text=True)
    check("no such file", r.returncode == 2 and "No such file" in r.stderr, r.stderr)
    r = subprocess.run([tool], capture_output=True, text=True)
    check("no argument", r.returncode == 2 and "usage" in r.stderr, r.stderr)

print("plot: passed" if not failed else f"plot: {failed} failed")
sys.exit(1 if failed else 0)
