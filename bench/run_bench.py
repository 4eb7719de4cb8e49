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
    ("retained", ["--scenario", "retained", "--retained", "100000", "--subs", "1000", "--threads", "8"]),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_limits():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_broker(binary, workdir):
    port = free_port()
    conf = os.path.join(workdir, "bench.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    log = open(os.path.join(workdir, "broker.log"), "w")
    proc = subprocess.Popen([binary, "-c", conf], stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=raise_limits)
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
                                 preexec_fn=raise_limits)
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


def row(name, r):
    if "error" in r and len(r) == 1:
        return f"{name:<14} ERROR: {r['error']}"
    if name == "connections":
        return (f"{name:<14} {r['connects_per_s']:>10.0f} connects/s  {r['kb_per_connection']:>6.2f} KB/conn"
                f"  connected {r['connected']}/{r['clients']}")
    if name == "retained":
        return (f"{name:<14} store {r['store_seconds']:.2f}s  SUBACKs {r['suback_seconds']:.2f}s  "
                f"delivered {r['retained_delivered']}/{r['expected']} in {r['delivery_seconds']:.2f}s")
    text = (f"{name:<14} {r['delivered_per_s']:>10.0f} msg/s  {r['cpu_s_per_million']:>7.3f} cpu-s/M  "
            f"lost {r['lost']}  dup {r['duplicates']}")
    if "p50_us" in r:
        text += f"  p50 {r['p50_us']:.0f}us p99 {r['p99_us']:.0f}us p99.9 {r['p999_us']:.0f}us"
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of load per flow scenario")
    ap.add_argument("--only", action="append", help="run only these scenarios")
    opts = ap.parse_args()
    broker = os.path.join(opts.build, "src", "corvelane")
    loadgen = os.path.join(opts.build, "bench", "corv_loadgen")
    for b in (broker, loadgen):
        if not os.access(b, os.X_OK):
            sys.exit(f"Error: {b} not built")
    results = {}
    print(f"{'scenario':<14} figures")
    for name, args in SCENARIOS:
        if opts.only and name not in opts.only:
            continue
        r = run(loadgen, broker, args, opts.duration, timeout=opts.duration + 90)
        results[name] = r
        print(row(name, r), flush=True)
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(HERE, "results", f"{stamp}.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=2)
    print(f"results: {path}")


if __name__ == "__main__":
    main()
