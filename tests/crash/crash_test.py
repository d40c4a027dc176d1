#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The key file across a power cut.

One run of the tool is recorded at the block device: a loop device on the
"disk" file of block-recorder, a file system of this test's own, which logs
every write and every flush that the file system on the loop device sends.
Every state that a power cut could leave the disk in is then built from the
log (all writes up to a flush, and any prefix or subset of the writes after
it), mounted with the file system's own recovery, and checked: the key file is
the old one or the new one, whole and of mode 0600, or absent where there was
none; a state that holds every write made before the tool exited holds the new
one; and a second run on it succeeds and leaves nothing behind.

Two builds that each leave out a flush must fail the same checks, or the test
proves nothing. Exit status 77 means it cannot run here, and says why.
"""

import argparse
import collections
import itertools
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SKIPPED = 77
OLD_KEY = b"old-key\n"
NEW_KEY = b"new-key\n"
SECOND_KEY = b"second-key\n"
KEY_FILE = "home/.zelno/zelnokey.0"
# Every subset of this many writes after a flush is tried; beyond it, the
# prefixes and seeded random subsets.
ALL_SUBSETS_UP_TO = 8
RANDOM_SUBSETS = 32
SEED = 1
# After its kind byte, a record of the recorder's log holds an offset and a
# length, and a write its bytes.
RECORD_HEADER = "<QI"


class FileSystem:
    def __init__(self, name, kind, megabytes, make, options="", state_options=""):
        self.name = name
        self.kind = kind
        self.megabytes = megabytes
        self.make = make
        self.options = options
        # Copies of one image share its identity; xfs refuses a second mount
        # of it unless told not to look.
        self.state_options = ",".join(o for o in (options, state_options) if o)


FILE_SYSTEMS = [
    FileSystem("ext4", "ext4", 32, ["mkfs.ext4", "-q", "-F", "-E",
                                    "lazy_itable_init=0,lazy_journal_init=0"]),
    FileSystem("ext4-noauto_da_alloc", "ext4", 32,
               ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
               "noauto_da_alloc"),
    FileSystem("ext4-writeback", "ext4", 32,
               ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
               "data=writeback"),
    FileSystem("xfs", "xfs", 300, ["mkfs.xfs", "-q", "-f"], state_options="nouuid"),
    FileSystem("btrfs", "btrfs", 128, ["mkfs.btrfs", "-q", "-f"]),
]


def skip(reason):
    print(f"crash: skipped: {reason}", flush=True)
    # Noted for the list of skipped tests that the run ends with.
    note = os.environ.get("MK_VPN_KEY_SKIP_NOTE")
    if note:
        os.makedirs(os.path.dirname(note), exist_ok=True)
        with open(note, "w", encoding="utf-8") as file:
            file.write(f"{os.path.basename(note)}\t{reason}\n")
    sys.exit(SKIPPED)


def run(*command, stdin=None, env=None, check=True):
    result = subprocess.run(command, input=stdin, env=env, capture_output=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))}: exit {result.returncode}: "
                           f"{result.stderr.decode(errors='replace').strip()}")
    return result


loop_setup = threading.Lock()


def attach_loop(image):
    with loop_setup:
        return run("losetup", "--find", "--show", str(image)).stdout.decode().strip()


def detach_loop(device):
    run("losetup", "--detach", device, check=False)


def unmount(mount_point):
    # A program started by another thread can hold a file of this mount for
    # the instant before it starts.
    for _ in range(100):
        if run("umount", str(mount_point), check=False).returncode == 0:
            return
        time.sleep(0.05)
    run("umount", str(mount_point))


def copy_sparse(source, target):
    run("cp", "--sparse=always", str(source), str(target))


def run_tool(tool, home, key):
    return run(tool, stdin=key, env={"HOME": str(home), "PATH": "/usr/bin:/bin"}, check=False)


def check_prerequisites(arguments):
    if os.geteuid() != 0:
        skip("needs root to make loop devices and mount file systems")
    for device in ("/dev/fuse", "/dev/loop-control"):
        if not os.path.exists(device):
            skip(f"{device} is missing")
    for program in ("losetup", "mount", "umount", "fusermount3", "cp", "cmp",
                    "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"):
        if shutil.which(program) is None:
            skip(f"{program} is not installed")
    for program in (arguments.tool, arguments.without_file_flush,
                    arguments.without_directory_flush, arguments.recorder):
        if not os.access(program, os.X_OK):
            skip(f"{program} is not built")
    supported = Path("/proc/filesystems").read_text()
    for kind in ("ext4", "xfs", "btrfs", "fuse"):
        if f"\t{kind}\n" not in supported:
            skip(f"the kernel has no {kind}")


class Recording:
    """The base image, the log of one run on it and what the run wrote."""

    def __init__(self, file_system, base, replacing):
        self.file_system = file_system
        self.base = base
        self.replacing = replacing
        self.writes = []  # (offset, bytes)
        self.flushes = []  # the number of writes before each flush
        self.exit_mark = None  # the number of writes before the tool exited
        self.old_content = None
        self.new_content = None

    def read_log(self, path):
        data = Path(path).read_bytes()
        at = 0
        while at < len(data):
            kind = chr(data[at])
            offset, length = struct.unpack_from(RECORD_HEADER, data, at + 1)
            at += 1 + struct.calcsize(RECORD_HEADER)
            if kind == "W":
                self.writes.append((offset, data[at:at + length]))
                at += length
            elif kind == "F":
                self.flushes.append(len(self.writes))
            elif kind == "M":
                self.exit_mark = len(self.writes)

    def apply(self, image, indices):
        with open(image, "r+b") as disk:
            for index in indices:
                offset, data = self.writes[index]
                disk.seek(offset)
                disk.write(data)


def make_base(file_system, work, good_tool, replacing):
    base = work / "base.img"
    with open(base, "wb") as image:
        image.truncate(file_system.megabytes << 20)
    run(*file_system.make, str(base))
    old_content = None
    mount_point = work / "mnt"
    mount_point.mkdir(exist_ok=True)
    device = attach_loop(base)
    try:
        run("mount", "-t", file_system.kind, device, str(mount_point))
        try:
            (mount_point / "home").mkdir(mode=0o755)
            if replacing:
                made = run_tool(good_tool, mount_point / "home", OLD_KEY)
                if made.returncode != 0:
                    raise RuntimeError(f"the old key file was not made: {made.stderr!r}")
                old_content = (mount_point / KEY_FILE).read_bytes()
        finally:
            unmount(mount_point)
    finally:
        detach_loop(device)
    return base, old_content


def wait_for_file(path, recorder):
    for _ in range(1000):
        if path.exists():
            return
        if recorder.poll() is not None:
            skip(f"the FUSE recorder could not mount: {recorder.stderr.read().decode().strip()}")
        time.sleep(0.01)
    skip("the FUSE recorder did not show its disk within ten seconds")


def record(file_system, work, good_tool, tool, recorder_program, replacing):
    base, old_content = make_base(file_system, work, good_tool, replacing)
    recording = Recording(file_system, base, replacing)
    recording.old_content = old_content
    image = work / "recorded.img"
    copy_sparse(base, image)
    fuse = work / "fuse"
    fuse.mkdir()
    log = work / "log"
    recorder = subprocess.Popen([recorder_program, str(image), str(log), str(fuse)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for_file(fuse / "disk", recorder)
        device = attach_loop(fuse / "disk")
        try:
            mount_point = work / "mnt"
            run("mount", "-t", file_system.kind, *(["-o", file_system.options]
                                                 if file_system.options else []),
                device, str(mount_point))
            try:
                result = run_tool(tool, mount_point / "home", NEW_KEY)
                if result.returncode != 0:
                    raise RuntimeError(f"the recorded run failed: {result.stderr!r}")
                (fuse / "mark").write_bytes(b"exit 0\n")
                recording.new_content = (mount_point / KEY_FILE).read_bytes()
            finally:
                unmount(mount_point)
        finally:
            detach_loop(device)
    finally:
        run("fusermount3", "-u", str(fuse), check=False)
        recorder.wait(timeout=30)
    recording.read_log(log)
    if recording.exit_mark is None or not recording.flushes:
        raise RuntimeError(f"the log holds no flush or no mark: {len(recording.writes)} writes")
    replayed = work / "replayed.img"
    copy_sparse(base, replayed)
    recording.apply(replayed, range(len(recording.writes)))
    if run("cmp", "--quiet", str(replayed), str(image), check=False).returncode != 0:
        raise RuntimeError(f"{file_system.name}: replaying the log does not give the recorded image")
    replayed.unlink()
    image.unlink()
    return recording


def crash_states(recording):
    """(applied prefix, further writes) for every state, the likeliest first."""
    count = len(recording.writes)
    boundaries = sorted(set([0] + recording.flushes))
    ends = boundaries[1:] + [count]
    rng = random.Random(SEED)
    prefixes, subsets, sampled = [], [], []
    for start, end in zip(boundaries, ends):
        after = list(range(start, end))
        prefixes += [(start, tuple(after[:length])) for length in range(len(after) + 1)]
        if len(after) <= ALL_SUBSETS_UP_TO:
            for size in range(len(after) + 1):
                subsets += [(start, chosen) for chosen in itertools.combinations(after, size)]
        else:
            for _ in range(RANDOM_SUBSETS):
                sampled.append((start, tuple(i for i in after if rng.random() < 0.5)))
    exit_state = (recording.exit_mark, ())
    seen = set()
    for state in [exit_state] + prefixes + subsets + sampled:
        start, chosen = state
        # Writes just after the prefix belong to it: one state, one form.
        chosen = list(chosen)
        while chosen and chosen[0] == start:
            start += 1
            chosen.pop(0)
        state = (start, tuple(chosen))
        if state not in seen:
            seen.add(state)
            yield state


def holds_everything_before_exit(recording, state):
    start, chosen = state
    return start >= recording.exit_mark or set(range(start, recording.exit_mark)) <= set(chosen)


class Checker:
    def __init__(self, recording, tool, work):
        self.recording = recording
        self.tool = tool
        self.work = work
        self.local = threading.local()
        self.next_worker = itertools.count()

    def worker_directory(self):
        if not hasattr(self.local, "directory"):
            directory = self.work / f"worker-{next(self.next_worker)}"
            (directory / "mnt").mkdir(parents=True)
            self.local.directory = directory
        return self.local.directory

    def check(self, state, deadline):
        """What is wrong with the state, '' for nothing, None when out of time."""
        if time.monotonic() > deadline:
            return None
        directory = self.worker_directory()
        image = directory / "state.img"
        copy_sparse(self.recording.base, image)
        start, chosen = state
        self.recording.apply(image, itertools.chain(range(start), chosen))
        device = attach_loop(image)
        try:
            return self.check_mounted(device, directory / "mnt", state)
        finally:
            detach_loop(device)
            image.unlink()

    def check_mounted(self, device, mount_point, state):
        file_system = self.recording.file_system
        options = ["-o", file_system.state_options] if file_system.state_options else []
        mounted = run("mount", "-t", file_system.kind, *options, device, str(mount_point),
                      check=False)
        if mounted.returncode != 0:
            return "does not mount"
        try:
            wrong = self.judge_key_file(mount_point, state)
            if wrong:
                return wrong
            second = run_tool(self.tool, mount_point / "home", SECOND_KEY)
            if second.returncode != 0:
                return "a second run fails: " + second.stderr.decode(errors="replace").strip()
            left = sorted(os.listdir(mount_point / "home/.zelno"))
            if left != ["zelnokey.0"]:
                return "a second run leaves " + " ".join(left)
            return ""
        finally:
            unmount(mount_point)

    def judge_key_file(self, mount_point, state):
        recording = self.recording
        path = mount_point / KEY_FILE
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            if recording.replacing:
                return "the key file is missing"
            if holds_everything_before_exit(recording, state):
                return "the new key is lost after exit 0"
            return ""
        if not stat.S_ISREG(status.st_mode):
            return "the key file is not a regular file"
        content = path.read_bytes()
        if content not in (recording.old_content, recording.new_content):
            return "the key file is empty" if not content else "the key file is torn"
        if stat.S_IMODE(status.st_mode) != 0o600:
            return f"the key file has mode {stat.S_IMODE(status.st_mode):04o}"
        if content != recording.new_content and holds_everything_before_exit(recording, state):
            return "the new key is lost after exit 0"
        return ""


def check_states(recording, tool, work, seconds, workers):
    checker = Checker(recording, tool, work)
    deadline = time.monotonic() + seconds
    states = list(crash_states(recording))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        verdicts = list(pool.map(lambda state: checker.check(state, deadline), states))
    checked = [v for v in verdicts if v is not None]
    return len(states), len(checked), collections.Counter(v for v in checked if v)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--without-file-flush", required=True)
    parser.add_argument("--without-directory-flush", required=True)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--seconds", type=float, default=150,
                        help="time for checking states, shared by all runs")
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    arguments = parser.parse_args()
    check_prerequisites(arguments)

    # (tool, its name, whether an old key file is in place, the file systems
    # on which the build must be caught, and what must catch it)
    all_names = {fs.name for fs in FILE_SYSTEMS}
    lost = {"the new key is lost after exit 0"}
    emptied = {"the key file is empty", "the key file is torn"}
    runs = [(arguments.tool, "tool", True, set(), set()),
            (arguments.tool, "tool", False, set(), set()),
            (arguments.without_directory_flush, "without-directory-flush", True, all_names, lost),
            # ext4 flushes a file's data before a rename over another file,
            # unless noauto_da_alloc says not to.
            (arguments.without_file_flush, "without-file-flush", True,
             {"ext4-noauto_da_alloc", "xfs", "btrfs"}, emptied)]
    # The tool as it is has the larger share of the time.
    shares = {"tool": 2, "without-directory-flush": 1, "without-file-flush": 1}
    total_share = sum(shares[name] for _, name, _, _, _ in runs) * len(FILE_SYSTEMS)
    work_root = Path(tempfile.mkdtemp(prefix="mk-vpn-key-crash.",
                                      dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    failures = []
    try:
        for file_system in FILE_SYSTEMS:
            for tool, name, replacing, must_catch, caught_by in runs:
                work = Path(tempfile.mkdtemp(dir=work_root))
                recording = record(file_system, work, arguments.tool, tool, arguments.recorder,
                                   replacing)
                seconds = arguments.seconds * shares[name] / total_share
                built, checked, bad = check_states(recording, tool, work, seconds,
                                                   arguments.workers)
                variant = "replacing" if replacing else "first-run"
                reasons = ", ".join(f"{reason}: {count}" for reason, count in bad.most_common())
                print(f"crash: {file_system.name} {variant} {name}: {checked} states checked"
                      f" of {built}, {sum(bad.values())} bad"
                      f"{' (' + reasons + ')' if reasons else ''}"
                      f" [{len(recording.writes)} writes, {len(recording.flushes)} flushes]",
                      flush=True)
                if name == "tool" and bad:
                    failures.append(f"{file_system.name} {variant}: bad states")
                if file_system.name in must_catch and not caught_by & set(bad):
                    failures.append(f"{file_system.name} {variant} {name}: no state found in"
                                    f" which {' or '.join(sorted(caught_by))}")
                shutil.rmtree(work)
    finally:
        shutil.rmtree(work_root, ignore_errors=True)
    for failure in failures:
        print(f"crash: FAILED: {failure}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
