#!/usr/bin/env python3
"""tavo2-check --status on a large schedule with many run records.

    bench/status_scale.py BUILD [ENTRIES [RECORDS [RUNS]]]

Writes a schedule of ENTRIES periodic entries (10,000) and 20 one-shot entries,
and run records of RECORDS records (50,000: starts and their ends, of the
entries and of 2,000 one-shot jobs that have left the schedule, with a daemon
start every 5,000), then runs BUILD/tavo2-check --status on them RUNS times (5)
and prints the wall time of each run: min / median / max.
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000+00:00"


def main():
    build = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    records = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    rng = random.Random(2026)
    d = tempfile.mkdtemp(prefix="tavo2-status-bench.")
    try:
        lines = []
        for i in range(entries):
            lines.append(f"{rng.randrange(60)} {rng.randrange(24)} * * * OS2 BG WIND /bin/true job{i}")
        lines.append("@")
        for i in range(20):
            lines.append(f"12.{10 + i}.127 10:00 os2 bg wind /bin/true pending{i}")
        with open(os.path.join(d, "TAVO2.DAT"), "w") as f:
            f.write("\n".join(lines) + "\n")
        t = 1767225600  # 2026-01-01 00:00 UTC
        pid = 1000
        with open(os.path.join(d, "TAVO2.RUNS"), "w") as f:
            n = 0
            while n < records:
                if n % 5000 == 0:
                    f.write(json.dumps({"event": "up", "time": stamp(t), "pid": 1}) + "\n")
                    n += 1
                pid += 1
                t += 30
                if rng.randrange(10) == 0:
                    job = rng.randrange(2000)
                    kind, entry, line, jid = "at", f"01.01.126 00:00 os2 bg wind /bin/true done{job}", entries + 2, str(100000 + job)
                else:
                    i = rng.randrange(entries)
                    kind, entry, line, jid = "periodic", lines[i], i + 1, ""
                start = {"event": "start", "line": line, "entry": entry, "kind": kind, "id": jid,
                         "due": stamp(t - t % 60), "time": stamp(t), "late_s": 0.5, "pid": pid}
                end = dict(start, event="end", time=stamp(t + 5), exit=rng.choice([0, 0, 0, 1, 127]),
                           signal=None, duration_s=5.0, output_bytes=0)
                f.write(json.dumps(start) + "\n" + json.dumps(end) + "\n")
                n += 2
        times = []
        for _ in range(runs):
            begin = time.monotonic()
            subprocess.run([os.path.join(build, "tavo2-check"), os.path.join(d, "TAVO2.DAT"), "--status"],
                           stdout=subprocess.DEVNULL, check=False)
            times.append(time.monotonic() - begin)
        print(f"{entries} entries, {records} records: --status "
              f"{min(times):.3f} / {statistics.median(times):.3f} / {max(times):.3f} s (min / median / max of {runs})")
    finally:
        shutil.rmtree(d)


main()
