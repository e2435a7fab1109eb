"""InterruptGuard on its own (through a test-only module) and in bemtor's dense concatenation.

Every case runs in a fresh interpreter that sends itself SIGINT from a timer thread, so that the
signal handling of the test runner is never touched."""
import json
import textwrap

import pytest

from conftest import run_python

PRELUDE = """
import json, os, signal, socket, sys, threading, time
import numpy as np
sys.path.insert(0, "tests")
from conftest import mod, load_test_module

# A shell that starts jobs in the background may hand us SIGINT ignored: take the interpreter's default.
signal.signal(signal.SIGINT, signal.default_int_handler)

def open_fds():
    return len(os.listdir("/proc/self/fd"))

# A wakeup descriptor of our own, which every guard must put back.
reader, writer = socket.socketpair()
reader.setblocking(False)
writer.setblocking(False)
signal.set_wakeup_fd(writer.fileno())

def after(seconds, signum=signal.SIGINT):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signum))
    timer.start()
    return timer

handled = []
def quiet_handler(signum, frame):
    handled.append(signum)

def finish(**report):
    report["wakeup_restored"] = signal.set_wakeup_fd(-1) == writer.fileno()
    print(json.dumps(report))
"""


def run_case(level, body):
    code = PRELUDE + f"\nLEVEL = {level}\n" + textwrap.dedent(body)
    proc = run_python(code, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- the guard on its own ------------------------------------------------------------------------------------


def test_guard_raises_keyboard_interrupt_and_cleans_up(level):
    report = run_case(level, """
        probe = load_test_module(LEVEL, "interrupt_probe")
        before = open_fds()
        timer = after(0.3)
        try:
            probe.spin(4, 120.0)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        timer.join()
        finish(outcome=outcome, fds_same=open_fds() == before)
    """)
    assert report == {"outcome": "KeyboardInterrupt", "fds_same": True, "wakeup_restored": True}


def test_guard_lets_a_returning_handler_decide(level):
    report = run_case(level, """
        probe = load_test_module(LEVEL, "interrupt_probe")
        signal.signal(signal.SIGINT, quiet_handler)
        before = open_fds()
        timer = after(0.3)
        interrupted, installed, during = probe.spin(3, 120.0)
        timer.join()
        finish(interrupted=interrupted, installed=installed, handled=handled,
               during_was_ours=during not in (-1, writer.fileno()), fds_same=open_fds() == before)
    """)
    assert report == {"interrupted": True, "installed": True, "handled": [2], "during_was_ours": True,
                      "fds_same": True, "wakeup_restored": True}


def test_guard_without_signal_runs_to_its_end(level):
    report = run_case(level, """
        probe = load_test_module(LEVEL, "interrupt_probe")
        before = open_fds()
        results = [probe.spin(t, 0.05) for t in (1, 2, 16)]
        finish(results=[r[:2] for r in results], fds_same=open_fds() == before)
    """)
    assert report == {"results": [[False, True]] * 3, "fds_same": True, "wakeup_restored": True}


def test_guard_off_the_main_thread_installs_nothing(level):
    # The main thread's wakeup descriptor stays in place, so a signal never reaches the guard's socket.
    report = run_case(level, """
        probe = load_test_module(LEVEL, "interrupt_probe")
        signal.signal(signal.SIGINT, quiet_handler)
        results = []
        worker = threading.Thread(target=lambda: results.append(probe.spin(4, 1.0)))
        before = open_fds()
        worker.start()
        timer = after(0.2)
        worker.join()
        timer.join()
        finish(result=list(results[0]), handled=handled, fds_same=open_fds() == before)
    """)
    assert report == {"result": [False, False, -2], "handled": [2], "fds_same": True, "wakeup_restored": True}


# ---- dense concatenation -----------------------------------------------------------------------------------------

# 64 blocks of 8 MiB (512 MiB of result) from one source: the copy polls every 32 MiB of result.
DENSE = """
    bemtor = mod(LEVEL, "bemtor")
    block = np.arange(1 << 21, dtype=np.float32)
    arrays = [block] * 64
    # A sample every 1 MiB: cheap beside the copy (so signals land inside it), and a range a thread
    # left unwritten (32 MiB or more) spans many samples.
    def complete(out):
        return (out is not None and out.shape == (64 << 21,)
                and bool((out.reshape(64, -1)[:, ::1 << 18] == block[::1 << 18]).all()))
"""


@pytest.mark.parametrize("num_threads", [4, 1])
def test_dense_interrupt_raises_keyboard_interrupt(level, num_threads):
    report = run_case(level, DENSE + f"""
    before = open_fds()
    bad = 0
    deadline = time.monotonic() + 120
    timer = after(0.5)
    try:
        while time.monotonic() < deadline:
            bad += not complete(bemtor.concatenate_dense(arrays, {num_threads}))
        outcome = "deadline"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    timer.join()
    finish(outcome=outcome, bad=bad, fds_same=open_fds() == before)
    """)
    assert report == {"outcome": "KeyboardInterrupt", "bad": 0, "fds_same": True, "wakeup_restored": True}


def test_dense_signal_whose_handler_returns_finishes_the_copy(level):
    # Every result is complete, also those during whose copy a signal arrived.
    report = run_case(level, DENSE + """
    signal.signal(signal.SIGINT, quiet_handler)
    before = open_fds()
    # Each signal is sent once the previous one was handled: two pending signals would be handled as
    # one, which a loaded machine can make happen with signals sent on a fixed timetable.
    deadline = time.monotonic() + 120
    def send_six():
        for k in range(6):
            while len(handled) < k and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=send_six)
    sender.start()
    results = []
    while len(handled) < 6 and time.monotonic() < deadline:
        results.append(complete(bemtor.concatenate_dense(arrays, 2)))
    results.append(complete(bemtor.concatenate_dense(arrays, 2)))
    sender.join()
    finish(all_complete=all(results), handled=handled, fds_same=open_fds() == before)
    """)
    assert report == {"all_complete": True, "handled": [2] * 6, "fds_same": True, "wakeup_restored": True}


def test_dense_off_the_main_thread_copies_everything(level):
    report = run_case(level, DENSE + """
    results = []
    worker = threading.Thread(target=lambda: results.append(complete(bemtor.concatenate_dense(arrays, 4))))
    worker.start()
    worker.join()
    finish(results=results)
    """)
    assert report == {"results": [True], "wakeup_restored": True}


def test_dense_guard_failures_leave_the_wakeup_descriptor_sound(level):
    # A socket pair that cannot be had and a wakeup descriptor that cannot be installed fail the call
    # with nothing left installed or open; a previous descriptor that cannot be put back is reported,
    # and none is left rather than the guard's closed socket.
    report = run_case(level, """
    bemtor = mod(LEVEL, "bemtor")
    arrays = [np.arange(1 << 18, dtype=np.float32)] * 4
    real_set_wakeup_fd = signal.set_wakeup_fd
    def refuse_call(k):
        calls = []
        def set_wakeup_fd(fd, *args, **kwargs):
            calls.append(fd)
            if len(calls) == k:
                raise OSError("refused")
            return real_set_wakeup_fd(fd, *args, **kwargs)
        return set_wakeup_fd
    def outcome():
        try:
            out = bemtor.concatenate_dense(arrays, 2)
            return "complete" if (out == np.concatenate(arrays)).all() else "wrong"
        except OSError as e:
            return type(e).__name__
    report = {}
    before = open_fds()

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
    filler = []
    try:
        while True:
            filler.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    os.close(filler.pop())  # one descriptor free: a socket pair needs two
    report["no_sockets"] = outcome()
    for fd in filler:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    report["no_sockets_kept"] = real_set_wakeup_fd(writer.fileno()) == writer.fileno()

    signal.set_wakeup_fd = refuse_call(1)
    report["no_install"] = outcome()
    signal.set_wakeup_fd = real_set_wakeup_fd
    report["no_install_kept"] = real_set_wakeup_fd(writer.fileno()) == writer.fileno()

    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(str(u.exc_value))
    signal.set_wakeup_fd = refuse_call(2)
    report["no_restore"] = outcome()
    signal.set_wakeup_fd = real_set_wakeup_fd
    report["no_restore_reported"] = unraisable
    report["no_restore_left_none"] = real_set_wakeup_fd(writer.fileno()) == -1
    finish(fds_same=open_fds() == before, **report)
    """)
    assert report == {"no_sockets": "OSError", "no_sockets_kept": True, "no_install": "OSError",
                      "no_install_kept": True, "no_restore": "complete", "no_restore_reported": ["refused"],
                      "no_restore_left_none": True, "fds_same": True, "wakeup_restored": True}
