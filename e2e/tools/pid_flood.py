#!/usr/bin/env python3
"""Floods a running daemon with "set" for processes that do not exist.

Run it against a stack started by `kestrella-demo --interactive` (its export
lines give KESTRELLA_SOCKET_PATH and PLATFORM_ROOT). It

  1. sets a gain for a live application and waits until the state file
     holds it,
  2. sends "set" (gain 0.5) for each of --first pids that do not exist,
     then for --second more, one request at a time,
  3. meanwhile sends "save" on a second connection every --save-every
     seconds and "list" on a third every --list-every seconds, and samples
     the daemon's VmRSS from /proc every 0.25 s,
  4. keeps doing so for --after seconds once the flood is over (with a
     "set" on the live application every second),
  5. kills the daemon with SIGKILL and checks that the gain set in step 1
     is still in the state file.

It prints the worst and 99th-percentile "set", "save" and "list" reply
times and the resident memory per phase. Pids above the kernel's pid_max are used, so none can exist.
"""

import argparse
import json
import os
import queue
import signal
import socket
import struct
import sys
import threading
import time


class Line:
    """One connection to the daemon's socket: one JSON line out, one in.

    A reader thread takes every line as it comes, so that the daemon's
    notifications (one per "set", to every client) never pile up unread: a
    client that falls behind is sent a full resynchronisation, which would
    be measured instead of the flood."""

    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.timeout = timeout
        self.replies = queue.Queue()
        self.pushes = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Lines are cut out of one growing buffer from where the last search
        # stopped (a push of several megabytes arrives in many chunks), and
        # only replies are parsed: the tool's own work must not be what is
        # measured.
        buf = bytearray()
        scanned = 0
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                self.replies.put(None)
                return
            buf += chunk
            start = 0
            while True:
                end = buf.find(b"\n", max(start, scanned))
                if end < 0:
                    break
                line = bytes(buf[start:end])
                start = end + 1
                if line.startswith(b'{"notification"'):
                    self.pushes += 1
                    continue
                reply = json.loads(line)
                if "status" in reply:
                    self.replies.put(reply)
                else:
                    self.pushes += 1
            del buf[:start]
            scanned = len(buf)

    def request(self, obj):
        """Sends one request and returns (reply, seconds)."""
        started = time.monotonic()
        started_wall = time.time()
        self.sock.sendall(json.dumps(obj).encode() + b"\n")
        try:
            reply = self.replies.get(timeout=self.timeout)
        except queue.Empty:
            raise ConnectionError(f"no reply within {self.timeout} s") from None
        if reply is None:
            raise ConnectionError("daemon closed the connection")
        took = time.monotonic() - started
        note(obj.get("command"), started_wall, took)
        return reply, took

    def close(self):
        self.sock.close()


SLOW = 0.25  # replies slower than this (seconds) are listed with their time of day
slow_replies = []


def note(kind, started_wall, took):
    if took > SLOW:
        slow_replies.append((started_wall, kind, took))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Phase:
    def __init__(self, name):
        self.name = name
        self.worst_set = 0.0
        self.worst_set_at = None  # wall-clock time, to find it in the daemon's log
        self.set_times = []
        self.sets = 0
        self.worst_save = 0.0
        self.saves = 0
        self.save_times = []
        self.list_times = []
        self.unanswered_save = None  # seconds a save has waited when the phase ended
        self.rss = []
        self.started = time.monotonic()
        self.ended = None

    def row(self):
        rss = [r for r in self.rss if r is not None]
        peak = max(rss) / 1024 if rss else float("nan")
        last = rss[-1] / 1024 if rss else float("nan")
        secs = (self.ended or time.monotonic()) - self.started
        at = time.strftime(" (%H:%M:%S)", time.gmtime(self.worst_set_at)) if self.worst_set_at else ""
        if self.set_times:
            ordered = sorted(self.set_times)
            p50 = ordered[len(ordered) // 2] * 1000
            over = sum(1 for t in ordered if t > 1.0)
            at += f" p50 {p50:.2f} ms p99 {percentile(ordered, 0.99):.1f} ms, {over} over 1 s"
        saves = f"saves {self.saves:>4}  worst save {self.worst_save * 1000:8.1f} ms"
        if self.save_times:
            saves += f" p99 {percentile(sorted(self.save_times), 0.99):.1f} ms"
        lists = ""
        if self.list_times:
            lists = (f"  lists {len(self.list_times)} worst list {max(self.list_times) * 1000:.1f} ms"
                     f" p99 {percentile(sorted(self.list_times), 0.99):.1f} ms")
        return (f"{self.name:<28} {secs:7.1f} s  sets {self.sets:>7}  worst set {self.worst_set * 1000:8.1f} ms{at}  "
                f"{saves}{lists}  RSS peak {peak:7.1f} MiB  end {last:7.1f} MiB")


def percentile(ordered, fraction):
    """The value below which `fraction` of the sorted times lie, in ms."""
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--socket", default=os.environ.get("KESTRELLA_SOCKET_PATH", "/tmp/kestrella.sock"))
    ap.add_argument("--state-file", default=None,
                    help="default: $PLATFORM_ROOT/home/Library/Application Support/Kestrella/daemon_state.json")
    ap.add_argument("--first", type=int, default=3000)
    ap.add_argument("--second", type=int, default=110000)
    ap.add_argument("--after", type=float, default=60.0)
    ap.add_argument("--save-every", type=float, default=1.0)
    ap.add_argument("--list-every", type=float, default=5.0,
                    help="seconds between \"list\" requests on a third connection; 0 sends none")
    ap.add_argument("--timeout", type=float, default=120.0, help="longest wait for one reply")
    ap.add_argument("--no-kill", action="store_true")
    args = ap.parse_args()

    state_file = args.state_file or os.path.join(os.environ.get("PLATFORM_ROOT", "/"), "home", "Library",
                                                 "Application Support", "Kestrella", "daemon_state.json")
    main_conn = Line(args.socket, args.timeout)
    # The daemon's pid from the socket's peer credentials ("diagnostics" would
    # do too, but it reads the log files and so changes what is measured).
    creds = main_conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    daemon_pid = struct.unpack("3i", creds)[0]
    listed, _ = main_conn.request({"command": "list"})
    live = sorted(int(p) for p, e in listed["data"].items() if e.get("audio_state") == "playing")
    if not live:
        sys.exit("no playing application to keep a gain for")
    keeper, kept_gain = live[0], 0.37
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    print(f"daemon pid {daemon_pid}, RSS {rss_kib(daemon_pid) / 1024:.1f} MiB; pid_max {pid_max}; "
          f"keeping gain {kept_gain} for pid {keeper}")

    main_conn.request({"command": "set", "pid": keeper, "gain": kept_gain})
    deadline = time.monotonic() + 15
    while True:
        try:
            with open(state_file) as f:
                saved = json.load(f)
            if abs(saved["settings"][str(keeper)]["gain"] - kept_gain) < 1e-6:
                break
        except (OSError, ValueError, KeyError):
            pass
        if time.monotonic() > deadline:
            sys.exit("the gain never reached the state file")
        time.sleep(0.1)

    phases = []
    current = [None]
    stop = threading.Event()
    lock = threading.Lock()

    def sampler():
        while not stop.is_set():
            value = rss_kib(daemon_pid)
            with lock:
                if current[0]:
                    current[0].rss.append(value)
            time.sleep(0.25)

    def saver():
        conn = Line(args.socket, args.timeout)
        while not stop.is_set():
            started = time.monotonic()
            pending = {"started": started}
            saver.pending = pending
            try:
                _, took = conn.request({"command": "save"})
            except (OSError, ConnectionError) as e:
                print(f"save: {e}")
                return
            saver.pending = None
            with lock:
                phase = current[0]
                if phase:
                    phase.saves += 1
                    phase.save_times.append(took)
                    phase.worst_save = max(phase.worst_save, took)
            time.sleep(max(0.0, args.save_every - took))
        conn.close()

    saver.pending = None

    def lister():
        conn = Line(args.socket, args.timeout)
        while not stop.is_set():
            try:
                _, took = conn.request({"command": "list"})
            except (OSError, ConnectionError) as e:
                print(f"list: {e}")
                return
            with lock:
                if current[0]:
                    current[0].list_times.append(took)
            stop.wait(max(0.0, args.list_every - took))
        conn.close()

    def begin(name):
        phase = Phase(name)
        with lock:
            if current[0]:
                end(current[0])
            current[0] = phase
        phases.append(phase)
        return phase

    def end(phase):
        phase.ended = time.monotonic()
        pending = saver.pending
        if pending:
            phase.unanswered_save = phase.ended - pending["started"]
            phase.worst_save = max(phase.worst_save, phase.unanswered_save)

    threads = [threading.Thread(target=sampler, daemon=True), threading.Thread(target=saver, daemon=True)]
    if args.list_every > 0:
        threads.append(threading.Thread(target=lister, daemon=True))
    for t in threads:
        t.start()

    begin("idle, 5 s")
    time.sleep(5)

    next_pid = pid_max + 1
    for name, count in ((f"set for {args.first} gone pids", args.first),
                        (f"set for {args.second} more", args.second)):
        phase = begin(name)
        for _ in range(count):
            reply, took = main_conn.request({"command": "set", "pid": next_pid, "gain": 0.5})
            next_pid += 1
            phase.sets += 1
            phase.set_times.append(took)
            if took > phase.worst_set:
                phase.worst_set, phase.worst_set_at = took, time.time()
            if reply.get("status") != "ok":
                print(f"set {next_pid - 1}: {reply}")
                break
        print(phase.row(), flush=True)

    phase = begin(f"{args.after:.0f} s after the flood")
    ends = time.monotonic() + args.after
    while time.monotonic() < ends:
        _, took = main_conn.request({"command": "set", "pid": keeper, "gain": kept_gain})
        phase.set_times.append(took)
        phase.sets += 1
        phase.worst_set = max(phase.worst_set, took)
        time.sleep(1)
    with lock:
        end(phase)
        current[0] = None
    stop.set()
    print(phase.row())

    listed, took = main_conn.request({"command": "list"})
    print(f"list after the wait: {len(listed.get('data', {}))} entries, replied in {took * 1000:.0f} ms")
    print()
    print("phase                        duration   replies and resident memory")
    for p in phases:
        print(p.row())

    if slow_replies:
        print(f"replies slower than {SLOW * 1000:.0f} ms (sent at, command, reply time):")
        for at, kind, took in sorted(slow_replies):
            stamp = time.strftime("%H:%M:%S", time.gmtime(at)) + f".{int(at * 1000) % 1000:03d}"
            print(f"  {stamp}  {kind:<5} {took * 1000:7.1f} ms")

    try:
        with open(state_file) as f:
            entries = len(json.load(f).get("settings", {}))
        print(f"state file: {os.path.getsize(state_file) / 1e6:.1f} MB, {entries} entries in settings")
    except (OSError, ValueError) as e:
        print(f"state file unreadable before the kill: {e}")

    if args.no_kill:
        return 0
    os.kill(daemon_pid, signal.SIGKILL)
    while os.path.exists(f"/proc/{daemon_pid}") and rss_kib(daemon_pid) is not None:
        time.sleep(0.01)
    with open(state_file) as f:
        saved = json.load(f)
    got = saved.get("settings", {}).get(str(keeper), {}).get("gain")
    ok = got is not None and abs(got - kept_gain) < 1e-6
    print(f"after SIGKILL: state file gain for pid {keeper} = {got} ({'kept' if ok else 'LOST'})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
