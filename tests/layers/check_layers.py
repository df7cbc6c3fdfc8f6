"""Checks that includes only look down the library's layers:

    platform < services < serial < device < api

A file of src/<layer>/ includes headers of its own layer or of a lower one,
and the public headers (kavtel/...); nothing of src/ includes the tools or
the tests. Test doubles that several suites share live in tests/support/:
nothing outside tests/unit/ includes a header of tests/unit/.

The exchange and the pure parts it is made of (PURE_CORES) hold no thread,
take no lock and reach no system, so that a test or a fuzzer drives them
alone: neither they nor any header they bring in (followed through src/ and
include/) include the traffic log, the interface object, the lock, the
threads, the serial or platform layers (NOT_IN_PURE_CORES) or a standard
header of threads and locks (SYSTEM_NOT_IN_PURE_CORES).

    python3 check_layers.py ROOT

Prints every include that runs the wrong way with its file and line, and
exits 1 if there is any."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import tree_check  # noqa: E402

LAYERS = ["platform", "services", "serial", "device", "api"]
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')

PURE_CORES = [
    "src/device/exchange.h",
    "src/device/answer_table.h",
    "src/device/answer_timer.h",
    "src/device/frame_in_flight.h",
    "src/device/poll_schedule.h",
    "src/device/receive_assembler.h",
]
# A header named here, or any header under a folder named here (ending in /).
NOT_IN_PURE_CORES = [
    "services/protocol_log.h",
    "services/interface_object.h",
    "services/mutex.h",
    "services/timer_threads.h",
    "services/cycle_group.h",
    "serial/",
    "platform/",
]
SYSTEM_NOT_IN_PURE_CORES = ["thread", "mutex", "shared_mutex", "condition_variable", "future"]


def sources(folder):
    for where, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(where, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def system_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = SYSTEM_INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def resolve(root, including, target):
    """The file a quoted include names: beside the including file, under
    src/ or under include/; None when it is none of the tree's."""
    for folder in (os.path.dirname(including), os.path.join(root, "src"), os.path.join(root, "include")):
        path = os.path.join(folder, *target.split("/"))
        if os.path.isfile(path):
            return path
    return None


def forbidden_in_core(target):
    return any(target.startswith(f) if f.endswith("/") else target == f for f in NOT_IN_PURE_CORES)


def impure_cores(root):
    found = []
    reported = set()
    for core in PURE_CORES:
        start = os.path.join(root, *core.split("/"))
        if not os.path.isfile(start):
            found.append("%s (a pure core the check names is missing)" % core)
            continue
        seen, todo = {start}, [start]
        while todo:
            path = todo.pop()
            relative = os.path.relpath(path, root)
            bad = [(n, t) for n, t in includes(path) if forbidden_in_core(t)]
            bad += [(n, "<%s>" % t) for n, t in system_includes(path) if t in SYSTEM_NOT_IN_PURE_CORES]
            for number, target in bad:
                where = "%s:%d: %s" % (relative, number, target)
                if where in reported:
                    continue
                reported.add(where)
                via = "" if path == start else ", brought into %s" % core
                found.append("%s (a pure core includes no log, interface object, lock, thread or system%s)"
                             % (where, via))
            for _, target in includes(path):
                if forbidden_in_core(target):
                    continue
                below = resolve(root, path, target)
                if below is not None and below not in seen:
                    seen.add(below)
                    todo.append(below)
    return found


def wrong_way(root):
    found = []
    src = os.path.join(root, "src")
    for path in sources(src):
        layer = os.path.relpath(path, src).split(os.sep)[0]
        if layer not in LAYERS:
            continue
        for number, target in includes(path):
            first = target.split("/")[0]
            where = "%s:%d: %s" % (os.path.relpath(path, root), number, target)
            if first in LAYERS and LAYERS.index(first) > LAYERS.index(layer):
                found.append("%s (%s is above %s)" % (where, first, layer))
            elif first in ("tools", "tests", "support", "unit"):
                found.append("%s (the library includes no tool or test)" % where)
    for folder in ("tests", "bench", "tools"):
        for path in sources(os.path.join(root, folder)):
            relative = os.path.relpath(path, root)
            if relative.startswith(os.path.join("tests", "unit") + os.sep):
                continue
            for number, target in includes(path):
                if target.startswith("unit/"):
                    found.append("%s:%d: %s (shared test doubles belong in tests/support/)"
                                 % (relative, number, target))
    return found + impure_cores(root)


if __name__ == "__main__":
    sys.exit(tree_check.main(wrong_way, __doc__, "%d includes run the wrong way"))
