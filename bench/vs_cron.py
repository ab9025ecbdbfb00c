#!/usr/bin/python3
"""The running daemon beside Debian's cron, measured from /proc.

    flock /tmp/tavo2-peers.lock bench/vs_cron.py BUILD [PART...] [--sizes=1000,10000]
        [--before=OLD_BUILD] [--minutes=10] [--rest=0] [--speeds=60] [--form=cron]

BUILD holds the tavo2 program (a Release build); with --before, the tick, memory,
read and starts parts run the program of OLD_BUILD beside it in the same run. PART
is any of

  tick     a minute's CPU with 1k, 10k, 100k and 1M entries of which none is due,
           both programs under faketime at 60 times the speed (--speeds=60,1,0:
           side by side at x60, at x1 and on the host's clock, windows of a real
           minute; the host's clock only from 10:00 to 11:59); cron only up to
           10,000 lines (it drops a larger table)
  memory   resident memory per entry after three reloads, less that of the same
           program with a one-line schedule
  read     start-up CPU until the queue summary with 1M lines, beside a plain
           line-reading loop over the same file (bench/line_floor); --rest=S
           waits S seconds before each start-up, so that each starts on memory
           that has been free for a while, as a daemon's start at boot does (a
           virtual machine may have handed it back to its host by then)
  latency  100 jobs due in one minute: when the last one starts, tavo2 at the
           default spacing and at 0, and cron, each in a minute of its own, in turn
  starts   130 jobs a minute, tavo2 at the default spacing and at 0 and cron side by
           side in real time: daemon CPU and context switches per start, the log
           and job ends included; beside them the reaped children's CPU, and cron
           with the child it forks per job (its reaped children less tavo2's, whose
           jobs are the same)
  settings a minute's CPU with 10,000 entries spread over 10 time zones (CRON_TZ),
           half of them with settings (TAVO2_OVERLAP, TAVO2_TIMEOUT,
           TAVO2_CATCH_UP), none due, beside cron with 10,000 plain entries and
           tavo2 with the same plain ones; and the settings schedule's memory per
           entry

--form=cron writes tavo2's schedules in cron's form (steps and names in the time
fields, no session words: "*/6", "mon-fri", "jan-jun,jul-dec") instead of
tavo2's; cron gets the same time fields.

Every figure is printed with min/median/max over its repetitions, beside its peer
in the same run. Needs root (cron reads /etc/cron.d), /usr/sbin/cron, faketime.
The tick, memory and read parts run tavo2 in a scratch directory only; latency and
starts start cron, so the whole run belongs under the peers' lock.
"""

import math
import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CRON = "/usr/sbin/cron"
# A table of this run's own: a run that ends meanwhile removes only its own. (Cron
# reads names of letters, digits, dashes and underscores.)
CRON_FILE = f"/etc/cron.d/tavo2-bench-{os.getpid()}"
FAKE_DAY = "2027-03-12"  # a Friday after today, so no file lies ahead of the clock
FAKETIME_LIB = next(
    (os.path.join(d, "libfaketimeMT.so.1")
     for d in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime")
     if os.path.exists(os.path.join(d, "libfaketimeMT.so.1"))), None)


class Usage:
    """CPU time and context switches of `pid`.

    The CPU time of the whole process comes from /proc/PID/stat: the kernel adds
    the time of each thread that ends to its process, so the channel's threads
    that served a client and ended are counted; it is given in clock ticks
    (10 ms), fine over minutes. Beside it each live thread's own figures, kept per
    thread so that a thread that ends keeps what it had when last seen: its CPU
    time in nanoseconds (schedstat), precise enough for one quiet minute, and its
    context switches (voluntary and involuntary), which the kernel keeps for
    live threads only. `ended` counts the threads seen once and gone since: while
    it is 0 the threads' sums hold all the process did."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = {}
        self.ended = 0

    def read(self):
        """(process CPU ns, threads' CPU ns, threads' switches)"""
        live = set(os.listdir(f"/proc/{self.pid}/task"))
        self.ended = sum(1 for task in self.threads if task not in live)
        for task in live:
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    ns = int(f.read().split()[0])
                sw = 0
                with open(f"/proc/{self.pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches",
                                            "nonvoluntary_ctxt_switches")):
                            sw += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                continue  # ended between the listing and the reading
            self.threads[task] = (ns, sw)
        user, system = user_system_ms(self.pid)
        return ((user + system) * 1e6, sum(ns for ns, _ in self.threads.values()),
                sum(sw for _, sw in self.threads.values()))


def cpu_ns(pid):
    """CPU time of all threads of `pid`, in nanoseconds (no thread of the daemon
    ends before its queue summary)."""
    return Usage(pid).read()[1]


def user_system_ms(pid):
    """User and system CPU time of `pid` (all threads, whole ticks), in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = 1000 / os.sysconf("SC_CLK_TCK")
    return int(fields[11]) * tick, int(fields[12]) * tick


def children_ms(pid):
    """CPU time of the children that `pid` has reaped, with what those reaped in
    turn (cutime and cstime, whole ticks), in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) * 1000 / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def end(proc, faked):
    """Ends `proc` with SIGTERM (SIGKILL after 30 s). A program under faketime that a
    signal ends leaves its faked clock's names in /dev/shm: they go once it has
    ended and before it is reaped, while its pid cannot belong to another process."""
    proc.send_signal(signal.SIGTERM)
    deadline = time.time() + 30
    while True:
        try:
            with open(f"/proc/{proc.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            break
        if state == "Z":
            break
        if time.time() > deadline:
            proc.kill()
            deadline = float("inf")
        time.sleep(0.01)
    if faked:
        for name in (f"sem.faketime_sem_{proc.pid}", f"faketime_shm_{proc.pid}"):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except FileNotFoundError:
                pass
    proc.wait()


def spread(values, fmt="{:.3g}"):
    """min / median / max of `values`."""
    return "{} / {} / {}".format(*(fmt.format(v) for v in
                                   (min(values), statistics.median(values), max(values))))


def entries(n, seed=2026):
    """`n` periodic entries, none due from 10:00 to 11:59 on any day: daily jobs at
    other hours, office-hour lists, monthly and weekly ones; 301 programs, one
    that exists and 300 that do not, each line with arguments of its own. Yields
    (time fields, command)."""
    rng = random.Random(seed)
    hours = [h for h in range(24) if h not in (10, 11)]
    for i in range(n):
        kind = rng.randrange(8)
        m = rng.randrange(60)
        h = rng.choice(hours)
        if kind < 4:
            fields = f"{m} {h} * * *"
        elif kind < 6:
            fields = f"{m},{(m + 30) % 60} 13-17 * * 1-5"
        elif kind == 6:
            fields = f"{m} {h} {1 + rng.randrange(28)} * *"
        else:
            fields = f"{m} {h} * * {rng.randrange(7)}"
        # A schedule of this size runs a few hundred programs with many arguments.
        command = "/bin/true --job" if i % 3 == 0 else f"job{i % 300}.sh --quiet"
        yield fields, f"{command} {i}"


def cron_entries(n, seed=2026):
    """The entries of entries(), as a crontab writes them: steps and names in the
    time fields, no session words (tavo2 reads them in cron's form). None is due
    from 10:00 to 11:59 either. Yields (time fields, command)."""
    rng = random.Random(seed)
    days = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]
    for (fields, command), kind in zip(entries(n, seed), (rng.randrange(4) for _ in range(n))):
        m, h, dom, mon, dow = fields.split(" ")
        if "," in m:  # office hours
            yield f"{int(m.split(',')[0]) % 30}-59/30 {h} * * mon-fri", command
        elif dow != "*":
            yield f"{m} {h} * * {days[int(dow)]}", command
        elif dom != "*":
            yield f"{m} {h} {dom} jan-jun,jul-dec *", command
        elif kind == 0:
            yield f"{m} */{rng.choice([4, 6, 12])} * * *", command
        else:
            yield fields, command


FORM = {"name": "tavo2"}  # "cron": the schedules are written in cron's form


def schedule_entries(n):
    return cron_entries(n) if FORM["name"] == "cron" else entries(n)


def write_tavo2_schedule(path, items):
    words = "" if FORM["name"] == "cron" else "OS2 BG WIND "
    with open(path, "w") as f:
        for fields, command in items:
            f.write(f"{fields} {words}{command}\n")


def write_cron_table(items):
    tmp = CRON_FILE + "-new"  # a name with a dash, no dot: cron would read it; renamed at once
    with open(tmp, "w") as f:
        f.write("SHELL=/bin/sh\nPATH=/usr/bin:/bin\n")
        for fields, command in items:
            f.write(f"{fields} root {command}\n")
    os.chmod(tmp, 0o644)
    os.rename(tmp, CRON_FILE)  # a new entry in /etc/cron.d: cron reads it again


class Tavo2:
    """The daemon in a scratch directory of its own, console plain, logging."""

    def __init__(self, build, workdir, spacing=None, fake=None, log=True):
        self.dir = workdir
        env = dict(os.environ, TAVO2_CONSOLE="plain", TAVO2_PIPE_DIR=os.path.join(workdir, "pipe"))
        if spacing is not None:
            env["TAVO2_START_SPACING_MS"] = str(spacing)
        if fake is not None:
            env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=fake, FAKETIME_DONT_RESET="1")
        self.out_path = os.path.join(workdir, "console.out")
        self.out = open(self.out_path, "w")
        self.faked = fake is not None
        args = [os.path.join(build, "tavo2")] + (["-l"] if log else [])
        self.proc = subprocess.Popen(args, cwd=workdir, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def console(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_for(self, text, count=1, limit=600):
        """Waits until `text` stands `count` times on the console."""
        deadline = time.time() + limit
        while self.console().count(text) < count:
            if self.proc.poll() is not None:
                sys.exit(f"tavo2 ended:\n{self.console()[-2000:]}")
            if time.time() > deadline:
                sys.exit(f"tavo2: no '{text}' after {limit} s")
            time.sleep(0.02)

    def stop(self):
        end(self.proc, self.faked)
        self.out.close()


class Cron:
    def __init__(self, fake=None):
        if subprocess.run(["pgrep", "-x", "cron"], capture_output=True).returncode == 0:
            sys.exit("a cron runs already; not measuring")
        env = dict(os.environ)
        self.faked = fake is not None
        if fake is not None:
            env.update(LD_PRELOAD=FAKETIME_LIB, FAKETIME=fake, FAKETIME_DONT_RESET="1")
        self.proc = subprocess.Popen([CRON, "-f"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        time.sleep(0.5)

    def stop(self):
        end(self.proc, self.faked)


def queue_shown(t):
    """How many queue summaries tavo2 has shown (one per reading)."""
    return t.console().count("QUEUE")


def until_second(second):
    """Sleeps until `second` of the current minute, or of the next when it passed."""
    now = time.time()
    target = now - now % 60 + second
    if target <= now + 0.5:
        target += 60
    time.sleep(target - now)


# --- tick -------------------------------------------------------------------------


def part_tick(builds, scratch, sizes, speeds, windows=5):
    """`speeds`: how fast each program's clock runs; 60 makes a minute a second, 1
    runs a fake clock at the real speed (none of the entries is due at its hour
    either), 0 runs the host's own clock, which holds only from 10:00 to 11:59,
    when none is due. At x60 a window is 4 minutes (4 s), else one minute (60 s):
    the programs at x60 end their windows, and are stopped, long before their
    clock reaches the entries due from 12:00 on."""
    names = {60: "x60", 1: "x1", 0: "real clock"}
    print("== A minute's CPU with N entries, none due, the clocks "
          + ", ".join(names.get(v, f"x{v}") for v in speeds))
    print(f"   {windows} windows (4 minutes each at x60, else 1), all programs at the same time;")
    print("   min / median / max over the windows, microseconds of CPU per minute (and context")
    print("   switches per minute)")
    if 0 in speeds and not all(time.localtime(time.time() + 60 * k).tm_hour in (10, 11)
                               for k in (0, windows + 3)):
        sys.exit("on the host's clock entries are due outside 10:00 to 11:59")
    for n in sizes:
        items = list(schedule_entries(n))
        runs, minutes = {}, {}
        started = time.time()
        for speed in speeds:
            fake = None if speed == 0 else \
                f"@{FAKE_DAY} 10:00:30" + (f" x{speed}" if speed != 1 else "")
            suffix = "" if len(speeds) == 1 else f" {names.get(speed, f'x{speed}')}"
            for name, build in builds.items():
                work = tempfile.mkdtemp(dir=scratch)
                write_tavo2_schedule(os.path.join(work, "TAVO2.DAT"), items)
                runs[name + suffix] = Tavo2(build, work, fake=fake, log=False)
                minutes[name + suffix] = 4 if speed >= 60 else 1
            # Cron drops a larger table; one cron runs at a time.
            if n <= 10000 and len(speeds) == 1:
                write_cron_table(items)
                runs["cron"] = Cron(fake=fake)
                minutes["cron"] = 4 if speed >= 60 else 1
        for name, p in runs.items():
            if name != "cron":
                p.wait_for("QUEUE")
        # The fake clocks begin at half a minute past: windows from whole seconds
        # after the start at x60 and from whole minutes at x1 each hold whole
        # minutes, their edges half a minute from the ticks.
        elapsed = time.time() - started
        first = {name: started + (math.ceil(elapsed) + 2 if m == 4 else 60 * math.ceil(elapsed / 60))
                 for name, m in minutes.items()}
        span = {name: 4 if m == 4 else 60 for name, m in minutes.items()}
        events = sorted((first[name] + k * span[name], name)
                        for name in runs for k in range(windows + 1))
        usage = {name: Usage(p.pid) for name, p in runs.items()}
        samples = {name: [] for name in runs}
        ended = 0
        for at, name in events:
            time.sleep(max(0.0, at - time.time()))
            samples[name].append(usage[name].read())
            if len(samples[name]) == windows + 1:
                ended += usage[name].ended
                runs[name].stop()
        if ended:
            sys.exit("a thread ended during the windows: its switches are not counted")
        if os.path.exists(CRON_FILE):
            os.unlink(CRON_FILE)
        results = {name: [(b[1] - a[1]) / minutes[name] / 1000 for a, b in zip(s, s[1:])]
                   for name, s in samples.items()}
        wakes = {name: [(b[2] - a[2]) / minutes[name] for a, b in zip(s, s[1:])]
                 for name, s in samples.items()}
        line = f"{n:>8} entries: " + "; ".join(
            f"{name} {spread(v)} us ({spread(wakes[name], '{:.1f}')} switches)"
            for name, v in results.items())
        if "cron" in runs:
            for name in builds:
                ratios = [a / b for a, b in zip(results[name], results["cron"])]
                line += f"; {name}/cron {spread(ratios, '{:.2f}')}"
        print(line, flush=True)


# --- settings ---------------------------------------------------------------------

# The daemon's own zone (no CRON_TZ line) and nine others.
ZONES = [None, "Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney",
         "Asia/Kolkata", "America/Los_Angeles", "Europe/London", "America/Sao_Paulo",
         "Pacific/Auckland"]


def zoned_lines(n, seed=2026):
    """`n` periodic entries in ten groups, one per zone of ZONES, the second half of
    each group after settings lines; none due from 09:00 to 12:59 UTC of FAKE_DAY
    (the run's span) in its zone. Yields the schedule's lines."""
    import datetime
    import zoneinfo
    rng = random.Random(seed)
    per = n // len(ZONES)
    day = datetime.datetime.fromisoformat(FAKE_DAY + " 10:00").replace(tzinfo=datetime.timezone.utc)
    for z, zone in enumerate(ZONES):
        offset = 0 if zone is None else int(
            day.astimezone(zoneinfo.ZoneInfo(zone)).utcoffset().total_seconds() // 3600)
        busy = {(h + offset) % 24 for h in range(9, 13)} | {(h + offset + 1) % 24 for h in range(9, 13)}
        hours = [h for h in range(24) if h not in busy]
        if zone is not None:
            yield f"CRON_TZ={zone}"
        yield "TAVO2_OVERLAP=\nTAVO2_TIMEOUT=\nTAVO2_CATCH_UP="
        for i in range(per):
            if i == per // 2:
                yield "TAVO2_OVERLAP=skip\nTAVO2_TIMEOUT=30m\nTAVO2_CATCH_UP=yes"
            kind = rng.randrange(4)
            m = rng.randrange(60)
            h = rng.choice(hours)
            if kind < 2:
                fields = f"{m} {h} * * *"
            elif kind == 2:
                fields = f"{m} {h} {1 + rng.randrange(28)} * *"
            else:
                fields = f"{m} {h} * * {rng.randrange(7)}"
            k = z * per + i
            command = "/bin/true --job" if k % 3 == 0 else f"job{k % 300}.sh --quiet"
            yield f"{fields} OS2 BG WIND {command} {k}"


def part_settings(builds, scratch, n=10000, windows=5, minutes=4, rounds=3):
    print(f"== A minute's CPU with {n} entries in 10 zones, half with settings, none due, beside")
    print(f"   cron and tavo2 with {n} plain entries (faketime x60); {windows} windows of")
    print(f"   {minutes} minutes, min / median / max of microseconds of CPU per minute")
    fake = f"@{FAKE_DAY} 10:00:30 x60"
    plain = list(entries(n))
    runs = {}
    started = time.time()
    for name, build in builds.items():
        work = tempfile.mkdtemp(dir=scratch)
        with open(os.path.join(work, "TAVO2.DAT"), "w") as f:
            f.write("\n".join(zoned_lines(n)) + "\n")
        runs[f"{name} zones+settings"] = Tavo2(build, work, fake=fake, log=False)
    work = tempfile.mkdtemp(dir=scratch)
    write_tavo2_schedule(os.path.join(work, "TAVO2.DAT"), plain)
    runs["tavo2 plain"] = Tavo2(list(builds.values())[-1], work, fake=fake, log=False)
    write_cron_table(plain)
    runs["cron plain"] = Cron(fake=fake)
    for name, p in runs.items():
        if name != "cron plain":
            p.wait_for("QUEUE")
    elapsed = time.time() - started
    time.sleep(math.ceil(elapsed) + 2 - elapsed)
    results = {name: [] for name in runs}
    usage = {name: Usage(p.pid) for name, p in runs.items()}
    for _ in range(windows):
        before = {name: u.read()[0] for name, u in usage.items()}
        time.sleep(minutes)
        for name, u in usage.items():
            results[name].append((u.read()[0] - before[name]) / minutes / 1000)
    launched = {name: p.console().count("Launching") for name, p in runs.items()
                if name != "cron plain"}
    for p in runs.values():
        p.stop()
    os.unlink(CRON_FILE)
    for name, v in results.items():
        line = f"   {name:>24}: {spread(v)} us per minute"
        if name != "cron plain":
            ratios = [a / b for a, b in zip(v, results["cron plain"])]
            line += f"; /cron {spread(ratios, '{:.2f}')}; {launched[name]} starts"
        print(line, flush=True)

    print(f"== Resident memory per entry of the {n} entries in 10 zones, half with settings,")
    print(f"   after the first reading and three reloads, less a one-line schedule; {rounds} rounds")
    per = {}
    for _ in range(rounds):
        for name, build in builds.items():
            base = tavo2_rss(build, scratch, 1, 0)[0]
            work = tempfile.mkdtemp(dir=scratch)
            path = os.path.join(work, "TAVO2.DAT")
            with open(path, "w") as f:
                f.write("\n".join(zoned_lines(n)) + "\n")
            t = Tavo2(build, work, fake=fake, log=False)
            t.wait_for("QUEUE")
            rss = [rss_kb(t.pid)]
            for k in range(3):
                now = time.time() + 3600 * (k + 1)
                os.utime(path, (now, now))
                t.wait_for("QUEUE", count=k + 2)
                rss.append(rss_kb(t.pid))
            t.stop()
            per.setdefault(f"{name} first", []).append((rss[0] - base) * 1024 / n)
            per.setdefault(f"{name} reloaded", []).append((rss[-1] - base) * 1024 / n)
            plain_rss = tavo2_rss(build, scratch, n, 3)
            per.setdefault(f"{name} plain reloaded", []).append((plain_rss[-1] - base) * 1024 / n)
    for name, values in per.items():
        print(f"   {name:>24}: {spread(values, '{:.0f}')} bytes per entry", flush=True)


# --- memory -----------------------------------------------------------------------


def tavo2_rss(build, scratch, n, reloads):
    """RSS of tavo2 with `n` entries after `reloads` readings beyond the first."""
    work = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(work, "TAVO2.DAT")
    write_tavo2_schedule(path, schedule_entries(n))
    t = Tavo2(build, work, fake=f"@{FAKE_DAY} 10:00:30 x60", log=False)
    t.wait_for("QUEUE")
    after = [rss_kb(t.pid)]
    for k in range(reloads):
        now = time.time() + 3600 * (k + 1)
        os.utime(path, (now, now))
        t.wait_for("QUEUE", count=k + 2)
        after.append(rss_kb(t.pid))
    t.stop()
    return after


def cron_rss(n, reloads):
    items = list(schedule_entries(n)) if n > 1 else [("0 4 * * *", "true")]
    write_cron_table(items)
    c = Cron(fake=f"@{FAKE_DAY} 10:00:30 x60")
    time.sleep(2)  # cron reads its tables at the first minute
    after = [rss_kb(c.pid)]
    for _ in range(reloads):
        write_cron_table(items)
        time.sleep(2.5)  # two fake minutes: the change is seen at the next one
        after.append(rss_kb(c.pid))
    c.stop()
    os.unlink(CRON_FILE)
    return after


def part_memory(builds, scratch, big=1000000, small=10000, rounds=3):
    print("== Resident memory per entry at the first reading and after three reloads,")
    print(f"   less the same program with a one-line schedule; {rounds} rounds, min / median / max")
    per = {}
    for _ in range(rounds):
        for name, build in builds.items():
            base = tavo2_rss(build, scratch, 1, 0)[0]
            for n in (big, small):
                rss = tavo2_rss(build, scratch, n, 3)
                per.setdefault(f"{name} {n} first", []).append((rss[0] - base) * 1024 / n)
                per.setdefault(f"{name} {n} reloaded", []).append((rss[-1] - base) * 1024 / n)
        base = cron_rss(1, 0)[0]
        rss = cron_rss(small, 3)
        per.setdefault(f"cron {small} first", []).append((rss[0] - base) * 1024 / small)
        per.setdefault(f"cron {small} reloaded", []).append((rss[-1] - base) * 1024 / small)
    for name, values in per.items():
        print(f"   {name:>24}: {spread(values, '{:.0f}')} bytes per entry", flush=True)


# --- read -------------------------------------------------------------------------


def part_read(builds, scratch, n=1000000, rounds=7, rest=0):
    print(f"== Start-up with {n} lines until the queue summary, beside a plain line-reading loop")
    print(f"   {rounds} rounds, alternated, {rest} s of rest before each start-up; CPU "
          f"milliseconds, min / median / max; each round's ratio is to the mean of the two "
          f"floors run just before and just after it")
    work = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(work, "TAVO2.DAT")
    write_tavo2_schedule(path, schedule_entries(n))
    floor_program = os.path.join(list(builds.values())[-1], "bench", "line_floor")

    def floor():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run([floor_program, path], check=True, stdout=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000

    # The floor runs around every round, so that a round is compared with floors
    # taken next to it: the machine's speed drifts within a run, and a ratio to a
    # floor taken seconds apart measures the drift as much as the program.
    floors = [floor()]
    reads = {name: [] for name in builds}
    split = {name: [] for name in builds}
    for _ in range(rounds):
        for name, build in builds.items():
            time.sleep(rest)
            # Minute 0 of an hour: the first tick comes a minute later, after the figure.
            t = Tavo2(build, work, fake=f"@{FAKE_DAY} 10:00:05", log=False)
            t.wait_for("QUEUE")
            reads[name].append(cpu_ns(t.pid) / 1e6)
            split[name].append(user_system_ms(t.pid))
            t.stop()
        floors.append(floor())
    around = [(a + b) / 2 for a, b in zip(floors, floors[1:])]
    print(f"   line loop {spread(floors)} ms", flush=True)
    for name in builds:
        ratios = [r / f for r, f in zip(reads[name], around)]
        print(f"   {name}: {spread(reads[name])} ms, ratio {spread(ratios, '{:.1f}')}; of it user "
              f"{spread([u for u, _ in split[name]])} ms, system (the pages of the entries and of "
              f"the file's text) {spread([k for _, k in split[name]])} ms", flush=True)


# --- latency ----------------------------------------------------------------------


def part_latency(build, scratch, jobs=100, rounds=3):
    print(f"== {jobs} jobs due in one minute: when the last one starts after the minute turns")
    print(f"   {rounds} rounds, each program in a minute of its own, in turn; seconds")
    results = {"tavo2 default": [], "tavo2 spacing 0": [], "cron": []}
    for _ in range(rounds):
        for name in results:
            work = tempfile.mkdtemp(dir=scratch)
            starts = os.path.join(work, "starts")
            until_second(45)
            boundary = (int(time.time()) // 60 + 1) * 60
            minute = time.localtime(boundary).tm_min
            items = [(f"{minute} * * * *", f"date +%s.%N >> {starts}")] * jobs
            if name == "cron":
                write_cron_table([(f, c.replace("%", "\\%")) for f, c in items])
                p = Cron()
            else:
                write_tavo2_schedule(os.path.join(work, "TAVO2.DAT"), items)
                p = Tavo2(build, work, spacing=0 if name.endswith("0") else None)
            time.sleep(boundary - time.time() + (58 if name == "tavo2 default" else 12))
            p.stop()
            if name == "cron":
                os.unlink(CRON_FILE)
            with open(starts) as f:
                stamps = [float(x) for x in f if x.strip()]
            if len(stamps) != jobs:
                sys.exit(f"{name}: {len(stamps)} starts, not {jobs}")
            results[name].append(max(stamps) - boundary)
    for name, values in results.items():
        print(f"   {name:>16}: {spread(values)} s", flush=True)


# --- starts -----------------------------------------------------------------------


def line_count(path):
    """The lines of `path`, 0 when it is not there yet."""
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def part_starts(builds, scratch, jobs=130, minutes=10):
    """`minutes`: 10 unless --minutes= says otherwise."""
    print(f"== {jobs} jobs a minute for {minutes} minutes, all side by side in real time")
    print("   daemon CPU (the whole process, ended threads too, in 10 ms ticks) and context")
    print("   switches per start over all minutes; each minute's from its threads' own figures;")
    print("   min / median / max over the minutes")
    until_second(40)
    runs = {}
    files = {}
    for label, build in builds.items():
        for name, spacing in ((f"{label} default", None), (f"{label} spacing 0", 0)):
            work = tempfile.mkdtemp(dir=scratch)
            files[name] = os.path.join(work, "starts")
            write_tavo2_schedule(os.path.join(work, "TAVO2.DAT"),
                                 [("* * * * *", f"echo >> {files[name]}")] * jobs)
            runs[name] = Tavo2(build, work, spacing=spacing)
    files["cron"] = os.path.join(scratch, "cron.starts")
    write_cron_table([("* * * * *", f"echo >> {files['cron']}")] * jobs)
    runs["cron"] = Cron()
    # Windows from half a minute to half a minute: each holds one minute's starts.
    until_second(30)
    usage = {name: Usage(p.pid) for name, p in runs.items()}
    samples = {name: [usage[name].read()] for name in runs}
    first = {name: dict(usage[name].threads) for name in runs}
    # The starts so far (tavo2 also starts the jobs of the minute in which it
    # starts) belong to no window.
    lines = {name: [line_count(files[name])] for name in runs}
    kids = {name: [children_ms(p.pid)] for name, p in runs.items()}
    for _ in range(minutes):
        until_second(30)
        for name in runs:
            samples[name].append(usage[name].read())
            lines[name].append(line_count(files[name]))
            kids[name].append(children_ms(runs[name].pid))
    for p in runs.values():
        p.stop()
    os.unlink(CRON_FILE)
    for name in runs:
        s, n = samples[name], lines[name]
        cpu, sw, count = [], [], []
        for k in range(1, len(s)):
            started = n[k] - n[k - 1]
            count.append(started)
            if started:
                cpu.append((s[k][1] - s[k - 1][1]) / started / 1e6)
                sw.append((s[k][2] - s[k - 1][2]) / started)
        total = n[-1] - n[0]
        print(f"   {name:>16}: in all {(s[-1][0] - s[0][0]) / total / 1e6:.3f} ms CPU (the process) "
              f"and {(s[-1][2] - s[0][2]) / total:.2f} switches per start over {total} starts; "
              f"minute by minute (its threads) {spread(cpu, '{:.3f}')} ms, "
              f"{spread(sw, '{:.2f}')} switches ({min(count)} to {max(count)} starts a minute; "
              f"{usage[name].ended} threads ended)", flush=True)
        print(f"   {'':>16}  reaped children (the jobs; for cron also the child it forks per "
              f"job): {(kids[name][-1] - kids[name][0]) / total:.3f} ms per start")
        if name != "cron":
            # Each thread's share, the first (the main thread) first: which of them
            # a start wakes.
            shares = []
            for task in sorted(usage[name].threads, key=int):
                ns, sw = usage[name].threads[task]
                ns0, sw0 = first[name].get(task, (0, 0))
                shares.append(f"{(ns - ns0) / total / 1e6:.3f} ms {(sw - sw0) / total:.2f}")
            print(f"   {'':>16}  per thread (CPU, switches per start): {'; '.join(shares)}")
    # The jobs are the same everywhere: what cron's reaped children took beyond
    # tavo2's is the child cron forks per job, which waits for the job and collects
    # its output, as tavo2's job watcher does.
    cron_total = lines["cron"][-1] - lines["cron"][0]
    cron_kids = (kids["cron"][-1] - kids["cron"][0]) / cron_total
    cron_own = (samples["cron"][-1][0] - samples["cron"][0][0]) / cron_total / 1e6
    for name in runs:
        if name == "cron":
            continue
        total = lines[name][-1] - lines[name][0]
        jobs = (kids[name][-1] - kids[name][0]) / total
        print(f"   cron with its per-job child, beside {name}'s jobs: "
              f"{cron_own + cron_kids - jobs:.3f} ms per start")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    parts = args[1:] or ["tick", "memory", "read", "latency", "starts"]
    sizes = [1000, 10000, 100000, 1000000]
    builds = {"tavo2": build}
    minutes = 10
    rest = 0
    speeds = [60]
    for a in sys.argv[1:]:
        if a.startswith("--speeds="):
            speeds = [int(s) for s in a.split("=", 1)[1].split(",")]
        if a.startswith("--rest="):
            rest = float(a.split("=", 1)[1])
        if a.startswith("--sizes="):
            sizes = [int(s) for s in a.split("=", 1)[1].split(",")]
        if a.startswith("--minutes="):
            minutes = int(a.split("=", 1)[1])
        if a.startswith("--form="):
            FORM["name"] = a.split("=", 1)[1]
        if a.startswith("--before="):
            builds = {"before": os.path.abspath(a.split("=", 1)[1]), "after": build}
    if os.getuid() != 0:
        sys.exit("run as root: cron reads /etc/cron.d")
    if FAKETIME_LIB is None:
        sys.exit("libfaketimeMT.so.1 not found (package faketime)")
    scratch = tempfile.mkdtemp(prefix="tavo2-vs-cron.")
    print(f"{time.strftime('%Y-%m-%d %H:%M')}, load {os.getloadavg()[0]:.1f}, "
          f"{os.cpu_count()} CPUs")
    try:
        for part in parts:
            {"tick": lambda: part_tick(builds, scratch, sizes, speeds),
             "memory": lambda: part_memory(builds, scratch),
             "read": lambda: part_read(builds, scratch, rest=rest),
             "latency": lambda: part_latency(build, scratch),
             "starts": lambda: part_starts(builds, scratch, minutes=minutes),
             "settings": lambda: part_settings(builds, scratch)}[part]()
    finally:
        if os.path.exists(CRON_FILE):
            os.unlink(CRON_FILE)
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
