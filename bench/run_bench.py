#!/usr/bin/python3
"""Runs every benchmark scenario against a freshly started broker and prints one table.

Each scenario gets its own broker process, so CPU and memory figures belong to that scenario alone.
Results also go to bench/results/<timestamp>.json (not committed).
"""
import argparse
import datetime
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# name, loadgen arguments, what the table shows
SCENARIOS = [
    ("m2m-qos0", ["--pubs", "4", "--subs", "4", "--qos", "0"]),
    # 8 x 100 in transit stays below the subscriber's default queue of 1000 packets, so any loss
    # is the broker's doing.
    ("fanin-qos0", ["--pubs", "8", "--subs", "1", "--qos", "0", "--window", "100"]),
    ("fanout-qos0", ["--pubs", "1", "--subs", "100", "--qos", "0", "--topic", "bench/fan"]),
    ("m2m-qos1", ["--pubs", "4", "--subs", "4", "--qos", "1", "--outstanding", "100"]),
    ("m2m-qos2", ["--pubs", "4", "--subs", "4", "--qos", "2", "--outstanding", "100"]),
    ("latency-qos1", ["--pubs", "1", "--subs", "1", "--qos", "1", "--rate", "20000", "--topic", "bench/lat",
                      "--outstanding", "1000"]),
    ("connections", ["--scenario", "connections", "--clients", "10000", "--threads", "8"]),
    # 10,000 connection attempts with 1,000 of them between connect() and CONNACK at any time.
    ("storm", ["--scenario", "storm", "--clients", "10000", "--inflight", "1000", "--threads", "8"]),
    ("retained", ["--scenario", "retained", "--retained", "100000", "--subs", "1000", "--threads", "8"]),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_limits():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# With --pin the broker runs on one CPU and the load generator on the others, so the scheduler
# cannot move them onto each other's core between runs: the biggest source of run-to-run noise.
BROKER_CPUS = None
LOADGEN_CPUS = None


def broker_preexec():
    raise_limits()
    if BROKER_CPUS:
        os.sched_setaffinity(0, BROKER_CPUS)


def loadgen_preexec():
    raise_limits()
    if LOADGEN_CPUS:
        os.sched_setaffinity(0, LOADGEN_CPUS)


def start_broker(binary, workdir):
    port = free_port()
    conf = os.path.join(workdir, "bench.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    log = open(os.path.join(workdir, "broker.log"), "w")
    proc = subprocess.Popen([binary, "-c", conf], stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=broker_preexec)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("broker did not start; see " + log.name)


def run(loadgen, broker, args, duration, timeout):
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start_broker(broker, workdir)
        try:
            cmd = [loadgen, "--port", str(port), "--broker-pid", str(proc.pid)]
            if "--scenario" not in args:
                cmd += ["--duration", str(duration)]
            cmd += args
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                                 preexec_fn=loadgen_preexec)
            if out.returncode != 0 and not out.stdout.strip():
                return {"error": out.stderr.strip() or f"exit {out.returncode}"}
            result = json.loads(out.stdout.strip().splitlines()[-1])
            if out.returncode != 0:
                result["error"] = out.stderr.strip() or f"exit {out.returncode}"
            return result
        except subprocess.TimeoutExpired:
            return {"error": "timed out"}
        finally:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()


def row(name, r, label=None):
    text = row_figures(name, r)
    return f"{label or name:<14} {text}"


def row_figures(name, r):
    if "error" in r and len(r) == 1:
        return f"ERROR: {r['error']}"
    if name == "connections":
        return (f"{r['connects_per_s']:>10.0f} connects/s  {r['kb_per_connection']:>6.2f} KB/conn"
                f"  connected {r['connected']}/{r['clients']}")
    if name == "storm":
        return (f"{r['connects_per_s']:>10.0f} connects/s  handshake p50 {r['p50_ms']:.1f}ms "
                f"p99 {r['p99_ms']:.1f}ms max {r['max_ms']:.0f}ms  connected {r['connected']}/{r['clients']}")
    if name == "retained":
        return (f"store {r['store_seconds']:.2f}s  SUBACKs {r['suback_seconds']:.2f}s  "
                f"delivered {r['retained_delivered']}/{r['expected']} in {r['delivery_seconds']:.2f}s")
    text = (f"{r['delivered_per_s']:>10.0f} msg/s  {r['cpu_s_per_million']:>7.3f} cpu-s/M  "
            f"lost {r['lost']}  dup {r['duplicates']}")
    if "p50_us" in r:
        text += f"  p50 {r['p50_us']:.0f}us p99 {r['p99_us']:.0f}us p99.9 {r['p999_us']:.0f}us"
    return text


# The figure each scenario is judged by, and whether higher is better.
def key_figure(name, r):
    if "error" in r and len(r) == 1:
        return None, True
    if name in ("connections", "storm"):
        return r.get("connects_per_s"), True
    if name == "retained":
        return r.get("delivery_seconds"), False
    return r.get("cpu_s_per_million"), False


def best(name, runs):
    """Best of several runs of one broker by the scenario's key figure."""
    scored = [(key_figure(name, r)[0], r) for r in runs]
    scored = [(v, r) for v, r in scored if v is not None]
    if not scored:
        return runs[-1]
    higher = key_figure(name, scored[0][1])[1]
    return (max if higher else min)(scored, key=lambda vr: vr[0])[1]


def binary_of(path):
    """A build directory or the broker binary itself."""
    if os.path.isdir(path):
        path = os.path.join(path, "src", "corvelane")
    if not os.access(path, os.X_OK):
        sys.exit(f"Error: {path} not built")
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of load per flow scenario")
    ap.add_argument("--only", action="append", help="run only these scenarios")
    ap.add_argument("--baseline", metavar="PATH",
                    help="a second broker (binary or build directory) run on the same scenarios, "
                         "alternating with this one; prints new/baseline per scenario")
    ap.add_argument("--runs", type=int, default=None,
                    help="runs per broker and scenario, best one counts (default 1, 2 with --baseline)")
    ap.add_argument("--pin", type=int, metavar="CPU", default=None,
                    help="run the broker on this CPU and the load generator on the other CPUs")
    opts = ap.parse_args()
    if opts.pin is not None:
        global BROKER_CPUS, LOADGEN_CPUS
        allowed = os.sched_getaffinity(0)
        if opts.pin not in allowed or len(allowed) < 2:
            sys.exit(f"Error: --pin {opts.pin}: CPU not available to this process (have {sorted(allowed)})")
        BROKER_CPUS = {opts.pin}
        LOADGEN_CPUS = allowed - BROKER_CPUS
    broker = binary_of(opts.build)
    loadgen = os.path.join(opts.build, "bench", "corv_loadgen")
    if not os.access(loadgen, os.X_OK):
        sys.exit(f"Error: {loadgen} not built")
    baseline = binary_of(opts.baseline) if opts.baseline else None
    runs = opts.runs or (2 if baseline else 1)
    results = {}
    ratios = {}
    print(f"{'scenario':<14} figures")
    for name, args in SCENARIOS:
        if opts.only and name not in opts.only:
            continue
        timeout = opts.duration + 90
        if not baseline:
            r = best(name, [run(loadgen, broker, args, opts.duration, timeout) for _ in range(runs)])
            results[name] = r
            print(row(name, r), flush=True)
            continue
        # Alternate the two brokers so both see the same share of whatever else the machine does.
        new_runs, base_runs = [], []
        for _ in range(runs):
            new_runs.append(run(loadgen, broker, args, opts.duration, timeout))
            base_runs.append(run(loadgen, baseline, args, opts.duration, timeout))
        new, base = best(name, new_runs), best(name, base_runs)
        results[name] = {"new": new, "baseline": base, "new_runs": new_runs, "baseline_runs": base_runs}
        print(row(name, new), flush=True)
        print(row(name, base, "  baseline"), flush=True)
        (a, higher), (b, _) = key_figure(name, new), key_figure(name, base)
        if a is not None and b:
            ratios[name] = a / b
            what = "throughput" if higher else "cost"
            print(f"  {'ratio':<12} {a / b:.3f} new/baseline ({what}; "
                  f"{'higher' if higher else 'lower'} is better)", flush=True)
    if ratios:
        print("ratios new/baseline: " + "  ".join(f"{k} {v:.3f}" for k, v in ratios.items()))
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(HERE, "results", f"{stamp}.json")
    with open(path, "w") as f:
        json.dump({"results": results, "ratios": ratios} if baseline else results, f, indent=2)
    print(f"results: {path}")


if __name__ == "__main__":
    main()
