#!/usr/bin/env bash
# Runs the benchmark programs of a build several times and prints each figure
# beside its baseline, as median [min-max] over the runs, with the ratio of
# each run's figure to the same run's baseline (median [min-max]). Builds
# nothing:
#
#   cmake --build build --target bench && bench/run-all.sh build [--runs N] [--only bench_NAME]...
#
# Google Benchmark programs run with --benchmark_repetitions=N (interleaved at
# random, so a pair shares the machine's state); the PAIRS below say which of
# their benchmarks is compared with which. Programs with their own main are run
# N times; each run prints lines of this form (tab-separated) on standard
# output:
#
#   FIGURE  <figure>  <value>  <unit>  <baseline>  <baseline value>  [<target>]
#
# (an empty baseline value prints the figure alone; a baseline named "target"
# or "limit" is a fixed target, shown in the target column, not a baseline; a
# <target> of the form x1.3 is a target for the ratio to the baseline, at most
# 1.3 for times and costs, at least 1.3 for rates). Every other line they
# print is shown under the table. Figures the project expects but no program
# reported are listed as missing.
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1/bench" ]; then
  echo "usage: $0 BUILD_DIR [--runs N] [--only bench_NAME]..." >&2
  exit 2
fi
build=$1
shift
runs=5
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --only) only+=("$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
src=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One line per benchmark program: its name, and how many runs at most (the
# long system benchmarks run fewer times than --runs). A new benchmark (the
# command round trip, the simulator at scale, the Device rows) adds its line
# here; a program with its own main needs nothing else, a Google Benchmark
# program adds its pairs to PAIRS below.
benchmarks="
bench_crc
bench_receive_path
bench_facade
bench_events
bench_tcp_delivery 5
bench_transport_bench 3
bench_idle_ports 1
bench_sim_stream 3
bench_discovery_scale 1
bench_scale_devices 1
bench_device_threads 1
bench_found_nodes
bench_device 3
bench_locate 1
bench_bridge_publish 3
bench_bridge_scale 1
"

while read -r name cap; do
  [ -n "$name" ] || continue
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  program=$build/bench/$name
  if [ ! -x "$program" ]; then
    echo "$name: not built" >>"$out/$name.missing"
    continue
  fi
  n=$runs
  [ -n "${cap:-}" ] && [ "$cap" -lt "$n" ] && n=$cap
  echo "running $name ($n runs)" >&2
  if ! head -n 1 "$src/${name#bench_}.cpp" 2>/dev/null | grep -q ULMARA_BENCH_OWN_MAIN; then
    if ! "$program" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" \
        --benchmark_repetitions="$n" --benchmark_enable_random_interleaving=true >/dev/null 2>"$out/$name.err"; then
      echo "$name failed:" >&2
      cat "$out/$name.err" >&2
    fi
  else
    for ((i = 0; i < n; ++i)); do
      if ! "$program" >>"$out/$name.txt" 2>>"$out/$name.err"; then
        echo "$name exited with $? (its output is shown below the table)" >>"$out/$name.txt"
      fi
    done
  fi
done <<<"$benchmarks"

python3 - "$out" <<'PY'
import json, math, os, statistics, sys

out = sys.argv[1]

# Google Benchmark pairs: figure, program, benchmark, baseline benchmark (a
# measured alternative, or None), metric, and optionally a fixed target.
# "bytes"/"items" compare bytes or items per second (higher is better), "time"
# the real time per iteration (lower is better). A target is never a baseline:
# it has its own column, with whether the median meets it.
PAIRS = []
# The library baseline: our time over ISA-L's crc32_ieee on the same bytes.
for size, text in ((10, "10 B"), (32, "32 B"), (60, "60 B"), (64, "64 B"), (1024, "1 KiB"), (65536, "64 KiB")):
    PAIRS += [(f"CRC vs ISA-L crc32_ieee (time), {text}", "bench_crc", f"Crc32Mpeg2/{size}", f"IsalCrc32Ieee/{size}",
               "time")]
for size, text in ((10, "10 B"), (60, "60 B"), (1024, "1 KiB"), (65536, "64 KiB")):
    PAIRS += [
        (f"CRC vs byte table, {text}", "bench_crc", f"Crc32Mpeg2/{size}", f"ByteTable/{size}", "bytes"),
        (f"CRC vs best folding, {text}", "bench_crc", f"Crc32Mpeg2/{size}", f"BestFold/{size}", "bytes"),
        (f"CRC vs slicing-by-16 table, {text}", "bench_crc", f"Crc32Mpeg2/{size}", f"Slicing16/{size}", "bytes"),
    ]
for size, text in ((10, "10 B"), (60, "60 B"), (1024, "1 KiB")):
    for crc, crc_text in (("Plain", "no CRC"), ("Crc", "CRC-32")):
        for path, path_text in (("Native", "native handler"), ("Ulmarion", "Ulmarion")):
            PAIRS += [
                (f"receive path vs bare frame cutter, {path_text}, {text} {crc_text}", "bench_receive_path",
                 f"{path}{crc}/{size}", f"BareCutter{crc}/{size}", "bytes"),
                (f"receive path vs memcpy, {path_text}, {text} {crc_text}", "bench_receive_path",
                 f"{path}{crc}/{size}", f"Memcpy{crc}/{size}", "bytes"),
            ]
PAIRS += [
    ("facade vs native, ranging event", "bench_facade", "BM_RangingThroughFacade", "BM_RangingNativeHandler", "time"),
    ("decode ranging format 1 vs hand-written decode", "bench_events", "BM_RangingFormat1", "BM_BareRangingFormat1",
     "time", 50e-9),
    ("decode sniffer blink vs hand-written decode", "bench_events", "BM_SnifferBlink", "BM_BareSnifferBlink", "time",
     50e-9),
    ("decode sniffer final, 10 anchors vs hand-written decode", "bench_events", "BM_SnifferFinal10Anchors",
     "BM_BareSnifferFinal10Anchors", "time", 100e-9),
    ("found nodes, hash index vs linear scan, 100", "bench_found_nodes", "FoundNodes/100", "LinearScan/100", "time"),
    ("found nodes, hash index vs linear scan, 1000", "bench_found_nodes", "FoundNodes/1000", "LinearScan/1000", "time"),
    ("found nodes, hash index vs linear scan, 10000", "bench_found_nodes", "FoundNodes/10000", "LinearScan/10000", "time"),
]
# Figures the project promises; each must come from a pair or a FIGURE line
# whose figure name starts with the key.
EXPECTED = [
    "CRC vs ISA-L crc32_ieee", "CRC vs byte table", "CRC vs best folding", "receive path vs bare frame cutter", "receive path vs memcpy",
    "facade vs native", "TCP delivery vs bare reader", "latency vs bare reader", "idle CPU", "memory per TCP port",
    "locate twr 4 anchors 2-D", "locate speed", "locate latency",
    "locate coverage of the 95% ellipse", "locate coverage of the 95% ellipsoid", "locate twr nlos 4 anchors 2-D",
    "locate raw-measurement filter", "locate zone events",
    "scale: CPU",  # bench_scale_devices: 1 to 1,000 devices x 10 and 100 Hz beside a bare reader
    "round trip p50, Device blocking vs bare ping-pong", "round trip p99, Device blocking vs bare ping-pong",
    "scale: CPU, Device", "pipelined calls, 16 ids", "allocations per call",
]

def seconds(b):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * unit

def human(value, unit):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "?"
    if unit == "B/s":
        for scale, name in ((1 << 30, "GiB/s"), (1 << 20, "MiB/s"), (1 << 10, "KiB/s")):
            if value >= scale:
                return f"{value / scale:.2f} {name}"
        return f"{value:.0f} B/s"
    if unit == "/s":
        for scale, name in ((1e9, "G/s"), (1e6, "M/s"), (1e3, "k/s")):
            if value >= scale:
                return f"{value / scale:.2f} {name}"
        return f"{value:.1f} /s"
    if unit == "s":
        for scale, name in ((1.0, "s"), (1e-3, "ms"), (1e-6, "us"), (1e-9, "ns")):
            if value >= scale:
                return f"{value / scale:.3g} {name}"
        return f"{value * 1e9:.3g} ns"
    return f"{value:g} {unit}".strip()

def spread(values, unit):
    """median [min-max] of a list, in human units."""
    values = [v for v in values if v is not None and not math.isnan(v)]
    if not values:
        return ""
    med = statistics.median(values)
    if len(values) == 1:
        return human(med, unit)
    return f"{human(med, unit)} [{human(min(values), unit)} - {human(max(values), unit)}]"

def higher_is_better(unit):
    # "share": a fraction of cases that came out right (coverage, events found).
    return unit in ("/s", "B/s", "share")

def target_text(values, target, unit, ratio=False):
    """The target (of the ratio to the baseline with ratio) and whether the median meets it."""
    values = [v for v in values if v is not None and not math.isnan(v)]
    if target is None or not values:
        return ""
    med = statistics.median(values)
    met = med >= target if higher_is_better(unit) else med <= target
    shown = f"ratio {'>=' if higher_is_better(unit) else '<='} {target:g}x" if ratio else \
        f"{'>=' if higher_is_better(unit) else '<='} {human(target, unit)}"
    return f"{shown}: {'met' if met else 'missed'}"

def ratio_spread(ratios):
    ratios = [r for r in ratios if r is not None and not math.isnan(r)]
    if not ratios:
        return ""
    med = statistics.median(ratios)
    if len(ratios) == 1:
        return f"{med:.2f}"
    return f"{med:.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"

rows, notes = [], []
results = {}  # program -> name -> [run, ...] in repetition order
figures = {}  # (program, figure) -> (unit, baseline name, [(value, baseline value)])
for f in sorted(os.listdir(out)):
    program, ext = os.path.splitext(f)
    path = os.path.join(out, f)
    if ext == ".missing":
        notes.extend(l.strip() for l in open(path))
    elif ext == ".json":
        try:
            data = json.load(open(path))
        except (OSError, ValueError):
            notes.append(f"{program}: no readable JSON output")
            continue
        runs = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            runs.setdefault(b.get("run_name", b["name"]), []).append(b)
        results[program] = runs
    elif ext == ".txt":
        for line in open(path, errors="replace"):
            line = line.rstrip("\n")
            parts = line.split("\t")
            if parts[0] == "FIGURE" and len(parts) >= 4:
                parts += [""] * (7 - len(parts))
                _, figure, value, unit, base_name, base_value, target = parts[:7]
                ratio_target = target.startswith("x")
                try:
                    v = float(value)
                    b = float(base_value) if base_value else None
                    t = float(target.lstrip("x")) if target else None
                except ValueError:
                    notes.append(f"{program}: unreadable figure line: {line}")
                    continue
                if base_name in ("target", "limit"):
                    base_name, t, b = "", b, None
                entry = figures.setdefault((program, figure), [unit, base_name, [], None])
                entry[2].append((v, b))
                if t is not None:
                    entry[3] = ("ratio", t) if ratio_target else t
            elif line and line not in notes:
                notes.append(f"{program}: {line}")

def metric_value(b, metric):
    if metric == "time":
        return seconds(b)
    return b.get("bytes_per_second" if metric == "bytes" else "items_per_second", math.nan)

def metric_unit(metric):
    return {"time": "s", "bytes": "B/s", "items": "/s"}[metric]

used = set()
for figure, program, name, base, metric, *target in PAIRS:
    bench = results.get(program, {})
    if name not in bench:
        continue
    used.add((program, name))
    unit = metric_unit(metric)
    values = [metric_value(b, metric) for b in bench[name]]
    goal = target_text(values, target[0], unit) if target else ""
    if base in bench:
        used.add((program, base))
        base_values = [metric_value(b, metric) for b in bench[base]]
        ratios = [v / bv if bv else None for v, bv in zip(values, base_values)]
        rows.append((figure, program, spread(values, unit), base, spread(base_values, unit), ratio_spread(ratios), goal))
    else:
        rows.append((figure, program, spread(values, unit), "", "", "", goal))
for (program, figure), (unit, base_name, pairs, target) in figures.items():
    values = [v for v, _ in pairs]
    bases = [b for _, b in pairs if b is not None]
    ratios = [v / b for v, b in pairs if b not in (None, 0.0)]
    if isinstance(target, tuple):
        goal = target_text(ratios, target[1], unit, ratio=True)
    else:
        goal = target_text(values, target, unit)
    rows.append((figure, program, spread(values, unit), base_name if bases else "", spread(bases, unit),
                 ratio_spread(ratios), goal))
# Benchmarks no pair names are shown alone.
for program, bench in sorted(results.items()):
    for name, runs in sorted(bench.items()):
        if (program, name) in used:
            continue
        if "items_per_second" in runs[0]:
            shown = spread([b["items_per_second"] for b in runs], "/s")
        elif "bytes_per_second" in runs[0]:
            shown = spread([b["bytes_per_second"] for b in runs], "B/s")
        else:
            shown = spread([seconds(b) for b in runs], "s")
        rows.append((name, program, shown, "", "", "", ""))

headers = ("figure", "program", "value: median [min - max]", "baseline", "baseline value", "ratio", "target")
table = [headers] + rows
widths = [max(len(str(r[i])) for r in table) for i in range(len(headers))]
for i, r in enumerate(table):
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    if i == 0:
        print("  ".join("-" * w for w in widths))
missing = [e for e in EXPECTED if not any(r[0].startswith(e) for r in rows)]
if missing:
    print("\nmissing (no program reported them): " + "; ".join(missing))
if notes:
    print("\nother output of the programs:")
    for n in notes:
        print("  " + n)
PY
