#!/usr/bin/env bash
# Runs every benchmark program of a build and prints each figure beside its
# baseline and the ratio, in one table. Builds nothing:
#
#   cmake --build build --target bench && bench/run-all.sh build [--only NAME]...
#
# Google Benchmark programs are run with --benchmark_format=json; the pairs
# below say which of their benchmarks is compared with which. Programs with
# their own main report figures by printing lines of this form (tab-separated)
# on standard output, which the driver collects:
#
#   FIGURE  <figure>  <value>  <unit>  <baseline>  <baseline value>
#
# (an empty baseline value prints the figure alone). Every other line they
# print is shown under the table. Figures the project expects but no program
# reported are listed as missing.
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1/bench" ]; then
  echo "usage: $0 BUILD_DIR [--only bench_NAME]..." >&2
  exit 2
fi
build=$1
shift
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --only) only+=("$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
src=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  source_file=$src/${name#bench_}.cpp
  echo "running $name" >&2
  if [ -f "$source_file" ] && head -n 1 "$source_file" | grep -q ULMARA_BENCH_OWN_MAIN; then
    if ! "$program" >"$out/$name.txt" 2>"$out/$name.err"; then
      echo "$name exited with $? (its output is shown below the table)" >>"$out/$name.txt"
    fi
  else
    if ! "$program" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" \
        >/dev/null 2>"$out/$name.err"; then
      echo "$name failed:" >&2
      cat "$out/$name.err" >&2
    fi
  fi
done

python3 - "$out" <<'PY'
import json, math, os, sys

out = sys.argv[1]

# Google Benchmark pairs: figure, program, benchmark, baseline benchmark, metric.
# Metric "rate" compares items or bytes per second (higher is better),
# "time" the real time per iteration (lower is better).
PAIRS = [
    ("receive path vs memcpy, 1 KiB frames", "bench_receive_path", "ReceivePath/1024", "Memcpy/1024", "bytes"),
    ("receive path vs memcpy, 64 KiB blocks", "bench_receive_path", "ReceivePath/1024", "Memcpy/65536", "bytes"),
    ("receive path, 10-byte frames", "bench_receive_path", "ReceivePath/10", None, "items"),
    ("CRC table vs bit by bit, 64 KiB", "bench_crc", "Table/65536", "Bitwise/65536", "bytes"),
    ("CRC table vs bit by bit, 1 KiB", "bench_crc", "Table/1024", "Bitwise/1024", "bytes"),
    ("CRC table vs bit by bit, 10 bytes", "bench_crc", "Table/10", "Bitwise/10", "bytes"),
    ("facade vs native, ranging event", "bench_facade", "BM_RangingThroughFacade", "BM_RangingNativeHandler", "time"),
    ("decode ranging format 1 vs 50 ns", "bench_events", "BM_RangingFormat1", 50e-9, "time"),
    ("decode sniffer blink vs 50 ns", "bench_events", "BM_SnifferBlink", 50e-9, "time"),
    ("decode sniffer final, 10 anchors vs 100 ns", "bench_events", "BM_SnifferFinal10Anchors", 100e-9, "time"),
    ("found nodes, hash index vs linear scan, 100", "bench_found_nodes", "FoundNodes/100", "LinearScan/100", "time"),
    ("found nodes, hash index vs linear scan, 1000", "bench_found_nodes", "FoundNodes/1000", "LinearScan/1000", "time"),
    ("found nodes, hash index vs linear scan, 10000", "bench_found_nodes", "FoundNodes/10000", "LinearScan/10000", "time"),
]
# Figures the project promises; each must come from a pair or a FIGURE line
# whose figure name starts with the key.
EXPECTED = [
    "receive path vs memcpy", "CRC table vs bit by bit", "TCP delivery vs bare reader",
    "latency vs bare reader", "facade vs native", "idle CPU",
    "locate twr 4 anchors 2-D", "locate speed", "locate latency",
]

def seconds(b):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * unit

def human(value, unit):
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

rows, notes, seen_programs = [], [], set()
results = {}
for f in sorted(os.listdir(out)):
    program, ext = os.path.splitext(f)
    path = os.path.join(out, f)
    if ext == ".json":
        seen_programs.add(program)
        try:
            data = json.load(open(path))
        except (OSError, ValueError):
            notes.append(f"{program}: no readable JSON output")
            continue
        results[program] = {b["name"]: b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"}
    elif ext == ".txt":
        seen_programs.add(program)
        for line in open(path, errors="replace"):
            line = line.rstrip("\n")
            parts = line.split("\t")
            if parts[0] == "FIGURE" and len(parts) >= 4:
                parts += [""] * (6 - len(parts))
                _, figure, value, unit, base_name, base_value = parts[:6]
                try:
                    v = float(value)
                    b = float(base_value) if base_value else None
                except ValueError:
                    notes.append(f"{program}: unreadable figure line: {line}")
                    continue
                ratio = v / b if b not in (None, 0.0) else None
                rows.append((figure, program, human(v, unit), base_name, human(b, unit) if b is not None else "", ratio))
            elif line:
                notes.append(f"{program}: {line}")

used = set()
for figure, program, name, base, metric in PAIRS:
    bench = results.get(program, {})
    if name not in bench:
        continue
    used.add((program, name))
    b = bench[name]
    if metric == "time":
        v, unit = seconds(b), "s"
    else:
        v, unit = b.get("bytes_per_second" if metric == "bytes" else "items_per_second", math.nan), "B/s" if metric == "bytes" else "/s"
    if base is None:
        rows.append((figure, program, human(v, unit), "", "", None))
    elif isinstance(base, float):
        rows.append((figure, program, human(v, unit), "target", human(base, unit), v / base))
    elif base in bench:
        used.add((program, base))
        bb = bench[base]
        bv = seconds(bb) if metric == "time" else bb.get("bytes_per_second" if metric == "bytes" else "items_per_second", math.nan)
        rows.append((figure, program, human(v, unit), base, human(bv, unit), v / bv if bv else None))
# Benchmarks no pair names are shown alone.
for program, bench in sorted(results.items()):
    for name, b in bench.items():
        if (program, name) in used:
            continue
        if "items_per_second" in b:
            shown = human(b["items_per_second"], "/s")
        elif "bytes_per_second" in b:
            shown = human(b["bytes_per_second"], "B/s")
        else:
            shown = human(seconds(b), "s")
        rows.append((name, program, shown, "", "", None))

headers = ("figure", "program", "value", "baseline", "baseline value", "ratio")
table = [headers] + [(f, p, v, bn, bv, f"{r:.2f}" if r is not None else "") for f, p, v, bn, bv, r in rows]
widths = [max(len(str(r[i])) for r in table) for i in range(len(headers))]
for i, r in enumerate(table):
    print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    if i == 0:
        print("  ".join("-" * w for w in widths))
missing = [e for e in EXPECTED if not any(r[0].startswith(e) for r in rows)]
if missing:
    print("\nmissing (no program reported them): " + "; ".join(missing))
if notes:
    print("\noutput of the programs with their own main:")
    for n in notes:
        print("  " + n)
PY
