"""The scripted peers' side of Servers.sh."""
import os
import signal
import time


def _runs_lighttpd(pid):
    # A zombie's command line is empty; a pid taken again runs another program.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"lighttpd" in f.read()
    except OSError:
        return False


def stop_lighttpd():
    """Stops the server whose pid is in LIGHTTPD_PID, only while that pid
    still runs the lighttpd this run started, and returns once it has ended
    (its log written, its port free): 5 s at most."""
    try:
        pid = int(os.environ.get("LIGHTTPD_PID", ""))
    except ValueError:
        return
    if not _runs_lighttpd(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    deadline = time.time() + 5
    while _runs_lighttpd(pid) and time.time() < deadline:
        time.sleep(0.02)
