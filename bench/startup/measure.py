"""Runs the launcher and the reference window alternately on one X server and prints the median
time to the page's load event and the median idle PSS of each whole process tree, with ratios."""
import os
import statistics
import subprocess
import sys
import threading
import time

SETTLE_SECONDS = 5.0  # after the load event, before memory is read
MARKER = "page loaded"


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(program):
    start = time.monotonic()
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    loaded = None
    for line in proc.stdout:
        if MARKER in line:
            loaded = time.monotonic() - start
            break
    if loaded is None:
        raise SystemExit(f"{program} ended before its page loaded")
    # Keep reading so the program never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    time.sleep(SETTLE_SECONDS)
    pids = tree(proc.pid)
    memory = sum(pss_kib(p) for p in pids)
    proc.terminate()
    proc.wait()
    # WebKit's processes leave when their parent does; wait so runs never overlap.
    deadline = time.monotonic() + 10
    while any(os.path.exists(f"/proc/{p}") for p in pids[1:]) and time.monotonic() < deadline:
        time.sleep(0.05)
    return loaded, memory / 1024.0, len(pids)


def main():
    rounds, launcher, reference = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    results = {launcher: [], reference: []}
    # One warm-up each (caches, first-run folders), not counted.
    for program in (launcher, reference):
        one_run(program)
    for _ in range(rounds):
        for program in (launcher, reference):
            results[program].append(one_run(program))

    def summary(runs):
        return (statistics.median(r[0] for r in runs) * 1000.0, statistics.median(r[1] for r in runs),
                max(r[2] for r in runs))

    (lt, lm, lp), (rt, rm, rp) = summary(results[launcher]), summary(results[reference])
    print(f"rounds: {rounds} (medians), memory read {SETTLE_SECONDS:.0f} s after the load event")
    print(f"{'':22}{'start to load (ms)':>20}{'idle PSS (MiB)':>16}{'processes':>11}")
    print(f"{'kelvane-launcher':22}{lt:>20.0f}{lm:>16.1f}{lp:>11}")
    print(f"{'reference window':22}{rt:>20.0f}{rm:>16.1f}{rp:>11}")
    print(f"{'ratio (target <= 1.15)':22}{lt / rt:>20.2f}{lm / rm:>16.2f}")


main()
