"""The measurements behind bench/run: each figure is printed as a ratio
against a reference timed side by side in the same run, in rounds whose
order alternates, because absolute times on a shared machine drift.

Usage: measure.py BUILD_DIR (a configured and built dev build)."""
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]).resolve()
GOLDEN = BUILD / "tests" / "golden_kiv" / "golden_kiv"
FLOOR = BUILD / "bench" / "suite_floor"
LOUD = BUILD / "bench" / "loud_tool"
CAPTURE_FLOOR = BUILD / "bench" / "capture_floor"
MAKE_STATE = BUILD / "bench" / "make_state"
KIV = BUILD / "bench" / "tool" / "kiv"  # this build's kiv; target/debug/kiv may be another build's
REFERENCE = ROOT / "bench" / "capture_reference.py"
LOUD_BYTES = 256 << 20
FLOOD_BYTES = 50 << 20
TOKEN = "STOPPED:nosuchid"
LOUD_FILTER = "--gtest_filter=*stop_nonexistent"
CAPTURE_LIMIT = 1 << 30  # what golden_kiv keeps of a stream (proc::kDefaultCaptureLimit)
ENDLESS_SECONDS = 60
# The build the whole program is held against: the last commit before the
# capture read straight into the string the caller gets (da03a1a, then
# df66061). A benchmark of the library call alone cannot see what the
# program pays around it, so the program is timed beside that build's.
BASELINE_COMMIT = "a5a2139"
BASELINE = BUILD / f"baseline-{BASELINE_COMMIT}"
BASELINE_GOLDEN = BASELINE / "build" / "tests" / "golden_kiv" / "golden_kiv"

missed = []


def command(*words):
    return " ".join(shlex.quote(str(w)) for w in words)


def hyperfine(commands, runs, env, prepare=None, warmup=0):
    """Times each command in turn; returns every run's wall time per command."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "times.json"
        args = ["hyperfine", "-N", "--style", "none", "--output", "null",
                "--runs", str(runs), "--warmup", str(warmup), "--export-json", str(out)]
        for p in prepare or []:
            args += ["--prepare", p]
        # Its warnings about outliers on a busy machine would drown the
        # figures; they are shown only when a command fails.
        for attempt in range(3):
            run = subprocess.run(args + commands, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
            if run.returncode == 0:
                break
            # Another build relinking target/debug/kiv under the suite makes
            # one run fail; with this build's kiv back in place the next passes.
            print(f"  note: a command failed ({run.stderr.strip().splitlines()[0]}); trying again", flush=True)
            install_tool()
        else:
            sys.exit(f"hyperfine failed:\n{run.stderr}")
        return [r["times"] for r in json.loads(out.read_text())["results"]]


def side_by_side(commands, rounds, runs, env, prepare=None, warmup=0):
    """Times the commands in `rounds` rounds, reversing their order every
    round. Returns, per round, the median time of each command."""
    per_round = []
    for r in range(rounds):
        order = list(range(len(commands)))[:: -1 if r % 2 else 1]
        times = hyperfine([commands[i] for i in order], runs, env,
                          [prepare[i] for i in order] if prepare else None, warmup)
        medians = [0.0] * len(commands)
        for i, t in zip(order, times):
            medians[i] = statistics.median(t)
        per_round.append(medians)
    return per_round


def report(name, value, reference, ratio, target, unit="ms"):
    ok = ratio <= target
    if not ok:
        missed.append(name)
    scale = 1e3 if unit == "ms" else 1.0
    print(f"  {name:<44} {value * scale:9.2f} {unit}  vs {reference * scale:9.2f} {unit}"
          f"  ratio {ratio:6.3f}  (target <= {target})  {'ok' if ok else 'MISSED'}", flush=True)


def environment(**changes):
    env = dict(os.environ)
    env.pop("KIV_BINARY", None)
    env.update({k: str(v) for k, v in changes.items()})
    return env


INSTALLED = ROOT / "target" / "debug" / "kiv"


def install_tool():
    """The suite's pipelines always run target/debug/kiv, which every build of
    the project writes, sanitized ones included: put this build's there."""
    if INSTALLED.exists() and INSTALLED.read_bytes() == KIV.read_bytes():
        return
    print(f"note: {INSTALLED} was another build's kiv; replacing it with this build's", flush=True)
    staged = INSTALLED.with_name(".kiv.bench")
    shutil.copy2(KIV, staged)
    os.replace(staged, INSTALLED)


def build_baseline():
    """Builds the baseline commit's golden_kiv with its own dev preset, from
    that commit's files, into BASELINE; a second run finds it built. That
    program has its own tree compiled in as the project root, so its golden
    files are its own; KIV_BINARY points it at the same loud_tool."""
    full = subprocess.run(["git", "-C", ROOT, "rev-parse", f"{BASELINE_COMMIT}^{{commit}}"],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    stamp = BASELINE / "commit"
    if BASELINE_GOLDEN.exists() and stamp.exists() and stamp.read_text().strip() == full:
        return
    print(f"building {BASELINE_COMMIT}'s golden_kiv into {BASELINE} (once)", flush=True)
    shutil.rmtree(BASELINE, ignore_errors=True)
    source = BASELINE / "src"
    source.mkdir(parents=True)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", full], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        sys.exit(f"git archive {BASELINE_COMMIT} failed")
    subprocess.run(["cmake", "-S", source, "--preset", "dev", "-B", BASELINE / "build"], stdout=subprocess.DEVNULL,
                   check=True)
    subprocess.run(["cmake", "--build", BASELINE / "build", "--target", "golden_kiv"], stdout=subprocess.DEVNULL,
                   check=True)
    stamp.write_text(full + "\n")


def suite_against_floor():
    print("1. the golden suite (every scenario, one process) against the floor program", flush=True)
    rounds = side_by_side([command(FLOOR), command(GOLDEN)], rounds=12, runs=4, env=environment(), warmup=1)
    floor = statistics.median(r[0] for r in rounds)
    suite = statistics.median(r[1] for r in rounds)
    report("golden_kiv / suite_floor", suite, floor, statistics.median(r[1] / r[0] for r in rounds), 1.08)
    if INSTALLED.read_bytes() != KIV.read_bytes():
        print(f"  warning: another build replaced {INSTALLED} during this measurement; run again", flush=True)


def start_against_true():
    print("2. `kiv list` in an empty home against the system's `true`", flush=True)
    home = tempfile.mkdtemp(prefix="bench-home-")
    try:
        env = environment(HOME=home, USERPROFILE=home, YEB_HOME=Path(home) / ".yeb")
        rounds = side_by_side([command(shutil.which("true")), command(KIV, "list")],
                              rounds=20, runs=50, env=env, warmup=5)
    finally:
        shutil.rmtree(home)
    true = statistics.median(r[0] for r in rounds)
    kiv = statistics.median(r[1] for r in rounds)
    report("kiv list / true", kiv, true, statistics.median(r[1] / r[0] for r in rounds), 1.0)


def peak_memory(env, status, problem):
    """Runs the stop_nonexistent scenario three times under GNU time; returns
    the median peak memory in bytes and the most lines it printed. Exits
    when the program's status is not `status`."""
    peaks, lines = [], []
    for _ in range(3):
        run = subprocess.run(["/usr/bin/time", "-v", GOLDEN, LOUD_FILTER], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if run.returncode != status:
            sys.exit(f"{problem}:\n{run.stderr}")
        peaks.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)[1]) * 1024)
        lines.append(run.stdout.count("\n"))
    return statistics.median(peaks), max(lines)


def loud_tool():
    print(f"3. a tool writing {LOUD_BYTES >> 20} MiB to standard error before its reply", flush=True)
    env = environment(KIV_BINARY=LOUD)
    output_size = LOUD_BYTES + len(TOKEN) + 1
    peak, _ = peak_memory(env, 0, "the stop_nonexistent scenario failed against the loud tool")
    report("peak RSS / output size", peak / 2**20, output_size / 2**20, peak / output_size, 1.1, unit="MiB")

    rounds = side_by_side([command(sys.executable, REFERENCE, LOUD, TOKEN), command(GOLDEN, LOUD_FILTER)],
                          rounds=4, runs=3, env=env)
    python = statistics.median(r[0] for r in rounds)
    golden = statistics.median(r[1] for r in rounds)
    report("golden_kiv / Python subprocess.run", golden, python,
           statistics.median(r[1] / r[0] for r in rounds), 0.4)

    run = subprocess.run([BASELINE_GOLDEN, LOUD_FILTER], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    if run.returncode != 0:
        sys.exit(f"{BASELINE_COMMIT}'s golden_kiv failed the scenario against the loud tool:\n{run.stdout[-2000:]}")

    # What keeping every byte costs over a loop that drains the same pipes
    # into one reused buffer and keeps nothing (the physical floor): the
    # library call alone, then the whole program as a user runs it, and the
    # program of the build before the capture change, all in the same rounds.
    rounds = side_by_side([command(CAPTURE_FLOOR, "drain", LOUD), command(CAPTURE_FLOOR, "capture", LOUD),
                           command(GOLDEN, LOUD_FILTER), command(BASELINE_GOLDEN, LOUD_FILTER)],
                          rounds=6, runs=5, env=env, warmup=1)
    drained, kept, golden, baseline = (statistics.median(r[i] for r in rounds) for i in range(4))
    report("capture / drain only", kept, drained, statistics.median(r[1] / r[0] for r in rounds), 1.5)
    report("golden_kiv / drain only", golden, drained, statistics.median(r[2] / r[0] for r in rounds), 1.5)
    report(f"golden_kiv / {BASELINE_COMMIT}'s golden_kiv", golden, baseline,
           statistics.median(r[2] / r[3] for r in rounds), 1.0)


def failing_flood():
    print(f"4. a tool writing {FLOOD_BYTES >> 20} MiB to standard error and no reply: the scenario fails", flush=True)
    env = environment(KIV_BINARY=LOUD, LOUD_BYTES=str(FLOOD_BYTES), LOUD_NO_REPLY="1")
    peak, lines = peak_memory(env, 1, "the stop_nonexistent scenario did not fail against the flood")
    report("peak RSS / output size", peak / 2**20, FLOOD_BYTES / 2**20, peak / FLOOD_BYTES, 1.6, unit="MiB")
    print(f"  the whole output, report included: {lines} lines (under 400 wanted)", flush=True)
    if lines >= 400:
        missed.append("report lines")


def endless_output():
    print(f"6. a tool running yes for {ENDLESS_SECONDS} s: golden_kiv keeps {CAPTURE_LIMIT >> 20} MiB of a stream",
          flush=True)
    with tempfile.TemporaryDirectory(prefix="bench-yes-") as tmp:
        tool = Path(tmp) / "yes-tool"
        tool.write_text(f"#!/bin/sh\nexec timeout {ENDLESS_SECONDS} yes\n")
        tool.chmod(0o755)
        run = subprocess.run(["/usr/bin/time", "-v", GOLDEN, LOUD_FILTER], env=environment(KIV_BINARY=tool),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 1 or "exit code mismatch for stop_nonexistent" not in run.stdout:
        sys.exit(f"the stop_nonexistent scenario did not fail as expected against yes:\n{run.stdout[-2000:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)[1]) * 1024
    report("peak RSS / capture limit", peak / 2**20, CAPTURE_LIMIT / 2**20, peak / CAPTURE_LIMIT, 1.1, unit="MiB")
    written = re.search(r"stdout \((\d+) bytes\)", run.stdout)
    if written:
        print(f"  the tool wrote {int(written[1]) / 2**30:.1f} GiB to standard output", flush=True)


def count_lines(args, env, prefix=b""):
    run = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return sum(1 for line in run.stdout.splitlines() if line.startswith(prefix))


def scaling():
    print("5. the tool at scale: time per item at 10,000 against 100, start-up (0 items) taken off", flush=True)
    sizes = [0, 100, 10000]
    runs = {0: 30, 100: 30, 10000: 3}
    with tempfile.TemporaryDirectory(prefix="bench-state-") as tmp:
        for what, prefix, args in [("ids", b"", ["list"]), ("messages", b"From sender ", ["read", "inbox"])]:
            roots = {n: Path(tmp) / f"{what}-{n}" for n in sizes}
            make = {n: command(MAKE_STATE, roots[n], what, n) for n in sizes}
            # The generated state must be what kiv itself reads: every item shows.
            for n in sizes:
                subprocess.run(shlex.split(make[n]), check=True)
                seen = count_lines([KIV, *args], environment(YEB_HOME=roots[n]), prefix)
                if seen != n:
                    sys.exit(f"kiv {' '.join(args)} saw {seen} of the {n} {what} written")
            median = {n: [] for n in sizes}
            for r in range(3):
                for n in sizes[:: -1 if r % 2 else 1]:
                    # read removes what it prints: every run gets a fresh state.
                    prepare = [make[n]] if what == "messages" else None
                    median[n] += hyperfine([command(KIV, *args)], runs[n], environment(YEB_HOME=roots[n]),
                                           prepare)[0]
            t = {n: statistics.median(median[n]) for n in sizes}
            small = (t[100] - t[0]) / 100
            large = (t[10000] - t[0]) / 10000
            report(f"kiv {' '.join(args)}: per item at 10,000 / at 100", large * 1e6, small * 1e6,
                   large / small, 1.5, unit="us")
            print(f"  {'':<44} (medians: {t[0] * 1e3:.2f} ms at 0, {t[100] * 1e3:.2f} ms at 100,"
                  f" {t[10000] * 1e3:.1f} ms at 10,000)", flush=True)


def main():
    for program in [GOLDEN, FLOOR, LOUD, CAPTURE_FLOOR, MAKE_STATE, KIV]:
        if not program.exists():
            sys.exit(f"{program} is missing: build {BUILD} first")
    install_tool()
    build_baseline()
    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores", flush=True)
    for measurement in [suite_against_floor, start_against_true, loud_tool, failing_flood, scaling, endless_output]:
        started = time.monotonic()
        measurement()
        print(f"  ({time.monotonic() - started:.0f} s)", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    if missed:
        print("missed: " + ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
