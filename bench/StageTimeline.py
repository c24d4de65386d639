#!/usr/bin/env python3
"""Where cores stand idle in a preview run, from the stage timeline that a
build with QUILLMERE_STAGE_TRACE=ON writes (see app/platform/StageTrace.h).

    QUILLMERE_STAGE_TRACE=/tmp/trace.txt PreviewBench --child ...
    bench/StageTimeline.py /tmp/trace.txt CORES

A thread counts as busy while its innermost stage computes, and as waiting
while that stage waits (a file system call, a lock, another thread) or while
it is in no stage at all. Over the run (first photograph's start to the last
one's end) it prints the cores kept busy, the time each stage takes, and the
idle core-time by what every thread was doing at that moment, and once more
by what the photographs' own threads alone were doing (the pool's threads
left out), which says which step of a photograph leaves cores to the other.
"""

import collections
import sys


def segments(records):
    """(start, end, innermost name, waits) for one thread's nested stages."""
    events = []
    for begin, end, waits, name in records:
        events.append((begin, 1, end, waits, name))
        events.append((end, 0, begin, waits, name))
    # Ends before begins at the same instant; outer stages begin first.
    events.sort(key=lambda e: (e[0], e[1], -e[2] if e[1] else e[2]))
    stack = []
    out = []
    last = None
    for t, kind, other, waits, name in events:
        if last is not None and t > last and stack:
            _, w, n = stack[-1]
            out.append((last, t, n, w))
        last = t
        if kind == 1:
            stack.append((other, waits, name))
        else:
            for i in range(len(stack) - 1, -1, -1):
                if stack[i][2] == name and stack[i][0] == t:
                    del stack[i]
                    break
    return out


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    cores = int(sys.argv[2])
    threads = collections.defaultdict(list)
    for line in open(sys.argv[1]):
        parts = line.split(maxsplit=4)
        if len(parts) < 5:
            continue
        tid, begin, end, waits, name = int(parts[0]), int(parts[1]), int(parts[2]), parts[3] == "1", parts[4].strip()
        threads[tid].append((begin, end, waits, name))
    photographs = [r for rs in threads.values() for r in rs if r[3] == "photograph"]
    if not photographs:
        print("no photograph stages in the trace")
        return 1
    start = min(r[0] for r in photographs)
    stop = max(r[1] for r in photographs)

    stage_time = collections.Counter()
    stage_count = collections.Counter()
    for rs in threads.values():
        for begin, end, waits, name in rs:
            stage_time[name] += end - begin
            stage_count[name] += 1

    # Sweep all threads' segments together.
    changes = collections.defaultdict(list)
    for tid, rs in threads.items():
        for a, b, name, waits in segments(rs):
            a, b = max(a, start), min(b, stop)
            if a < b:
                changes[a].append((tid, name, waits))
                changes[b].append((tid, None, None))
    # The pool's threads are those that never run a photograph or a tier of one.
    pool = {tid for tid, rs in threads.items() if not any(r[3] in ("photograph", "tier") for r in rs)}
    now = {}
    busy_time = 0.0
    idle_by = collections.Counter()
    idle_by_photographs = collections.Counter()
    times = sorted(changes)
    for i, t in enumerate(times):
        for tid, name, waits in changes[t]:
            if name is None:
                if tid in now and now[tid][2] <= t:
                    del now[tid]
            else:
                now[tid] = (name, waits, t)
        if i + 1 == len(times):
            break
        span = times[i + 1] - t
        busy = sum(1 for n, w, _ in now.values() if not w)
        busy_time += min(busy, cores) * span
        idle = max(0, cores - busy) * span
        if idle:
            what = collections.Counter(n + (" (waits)" if w else "") for n, w, _ in now.values())
            key = ", ".join(f"{c}x {n}" if c > 1 else n for n, c in sorted(what.items())) or "nothing"
            idle_by[key] += idle
            own = collections.Counter(n + (" (waits)" if w else "") for tid, (n, w, _) in now.items() if tid not in pool)
            key = ", ".join(f"{c}x {n}" if c > 1 else n for n, c in sorted(own.items())) or "nothing"
            idle_by_photographs[key] += idle

    wall = (stop - start) / 1e9
    print(f"run: {wall:.3f} s, {len(photographs)} photographs, busy {busy_time / 1e9 / wall:.2f} of {cores} cores "
          f"(as the stages say; threads outside any stage are not seen)")
    print("\nstage                       count   total s   ms each")
    for name, total in stage_time.most_common():
        print(f"  {name:24} {stage_count[name]:6} {total / 1e9:9.3f} {total / 1e6 / stage_count[name]:9.2f}")
    total_idle = sum(idle_by.values())
    print(f"\nidle core-time {total_idle / 1e9:.3f} s ({total_idle / 1e9 / wall:.2f} cores), by what the threads did:")
    for key, idle in idle_by.most_common(25):
        print(f"  {idle / total_idle * 100:5.1f} %  {key}")
    print("\nthe same idle core-time by what the photographs' own threads did:")
    for key, idle in idle_by_photographs.most_common(15):
        print(f"  {idle / total_idle * 100:5.1f} %  {key}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
