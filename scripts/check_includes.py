#!/usr/bin/env python3
"""Compiles every source the builds compile in batches, and every header, as
if alone (-fsyntax-only): a file that uses what only its batch neighbours or
the precompiled headers of the build include fails here with the file and
what was missing.

Usage: check_includes.py
It configures (no build) build/includes with clang and build/includes-windows
with mingw, as the test run's builds are configured (batches, precompiled
headers), and reads from them which sources compile in batches and with what
options. A source that a build compiles in a unit of its own with nothing
precompiled (a fuzz target, a benchmark, the program's entry point) fails that
build itself and is not checked again. The native tree checks what it
compiles and the headers it can; the Windows one only what the native one
cannot: the *_win files, desktop/ and the Windows half of the headers,
parsed by clang with mingw's headers and C++ library (by mingw's g++ where
clang cannot read them).

Speed: parsing a file alone costs seconds, most of it GoogleTest, the standard
library and the layer headers, which the files of one target mostly share.
For each target, headers that most of its files include are precompiled, and a
file is checked with the largest such set that it includes all of itself (its
include lines and theirs that no #if guards; reading them costs nothing beside
a preprocessor run a file): the precompiled part then adds nothing the file
would not see alone, and the headers themselves are checked alone here.
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The cores this process may run on (taskset), not all of the machine's.
JOBS = int(os.environ.get("VELMORA_CHECK_JOBS", len(os.sched_getaffinity(0))))
WINDOWS_INCLUDE = re.compile(r'^\s*#\s*include\s*<windows\.h>', re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])', re.M)
UNIT = re.compile(r'^#include "([^"]+)"', re.M)
TARGET = re.compile(r'CMakeFiles/([^/]+)\.dir/')
# Shares of a target's files that include a header for it to be precompiled:
# every file, then three in four, then half (a file takes the largest set it
# includes all of); a set is made only where enough files take it.
LEVELS = (1.0, 0.75, 0.5)
LEAST_USERS = 3


def ours(path):
    rel = os.path.relpath(path, ROOT)
    return not rel.startswith("..") and not rel.startswith("build" + os.sep)


def flags_of(args):
    """The options that decide what a file sees: language, include folders,
    macros (not the build's precompiled header)."""
    out, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D") and i + 1 < len(args):
            out += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-std=", "-isystem")):
            out.append(a)
        i += 1
    return out


def load(build):
    """Sources the build compiles in batches or with precompiled headers:
    path -> (target, compiler, flags)."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    units = {}
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        target = TARGET.search(e.get("output", "") + " " + " ".join(args))
        target = target.group(1) if target else "?"
        flags = flags_of(args)
        if "/Unity/unity_" in path:
            with open(path) as unit:
                for source in UNIT.findall(unit.read()):
                    units[os.path.normpath(source)] = (target, args[0], flags)
        elif ours(path) and path.endswith(".cpp") and any("pch" in a for a in args):
            units[path] = (target, args[0], flags)
    return units


def headers(win):
    out = []
    for top in ["foundation", "sip", "media", "ua", "engine", "app", "desktop"]:
        for d, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if not f.endswith(".h"):
                    continue
                path = os.path.join(d, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                windows_only = (os.path.relpath(path, ROOT).startswith("desktop" + os.sep)
                                or f.endswith("_win.h")
                                or (WINDOWS_INCLUDE.search(text) and "_WIN32" not in text))
                if win and (windows_only or "_WIN32" in text):
                    out.append(path)
                elif not win and not windows_only:
                    out.append(path)
    return out


def nearest(path, units):
    """The target and flags of the source nearest to a header: same folder,
    else the one above."""
    d = os.path.dirname(path)
    while ours(d) and d != ROOT:
        for u in sorted(units):
            if os.path.dirname(u) == d:
                return units[u]
        d = os.path.dirname(d)
    return None


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
    return r.returncode, r.stdout, r.stderr


def lang(path):
    return ["-x", "c++"] if path.endswith(".h") else []


DIRECTIVE = re.compile(r'^[ \t]*#[ \t]*(\w+)[ \t]*(.*?)[ \t]*$', re.M)


def unconditional_includes(path):
    """The include lines of a file that no #if guards (an include guard
    around the whole file aside): what the file includes whatever the macros."""
    with open(path, encoding="utf-8", errors="replace") as f:
        directives = DIRECTIVE.findall(f.read())
    guard = None
    if len(directives) >= 2 and directives[0][0] == "ifndef" and directives[1][0] == "define" \
            and directives[1][1].split()[:1] == directives[0][1].split()[:1]:
        guard = 0  # the file's include guard: its #if does not count
    depth, out = 0, []
    for i, (word, rest) in enumerate(directives):
        if word in ("if", "ifdef", "ifndef"):
            if i != guard:
                depth += 1
        elif word == "endif":
            depth = max(0, depth - 1)
        elif word == "include" and depth == 0 and rest[:1] in ('<', '"'):
            close = rest.find('>' if rest[0] == '<' else '"', 1)
            if close > 0:
                out.append(rest[:close + 1])
    return out


class Closures:
    """Every file a file includes for sure, itself left out, read from the
    include lines (no preprocessing): a line under #if is left out, so the set
    never names a file the compiler would not see; a precompiled set chosen by
    it then hides nothing."""

    def __init__(self, folders):
        self.folders = folders
        self.done = {}

    def of(self, path):
        path = os.path.realpath(path)
        if path in self.done:
            return self.done[path]
        self.done[path] = set()  # a cycle ends here
        out = set()
        for name in unconditional_includes(path):
            found = resolve(name, os.path.dirname(path), self.folders)
            if found and found not in out:
                out.add(found)
                out |= self.of(found)
        out.discard(path)
        self.done[path] = out
        return out


def search_path(compiler, flags):
    """The folders the compiler looks in for <...>, in order."""
    _, _, err = run([compiler] + flags + ["-x", "c++", "-E", "-v", os.devnull])
    folders, inside = [], False
    for line in err.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            folders.append(line.strip())
    return folders


def resolve(name, where, folders):
    """The file an include line names, as the compiler finds it."""
    bare = name[1:-1]
    look = ([where] if name.startswith('"') else []) + folders
    for d in look:
        path = os.path.join(d, bare)
        if os.path.isfile(path):
            return os.path.realpath(path)
    return None


class Group:
    """The files of one target (one set of options) and the headers precompiled for them."""

    def __init__(self, work, gcc, compiler, flags):
        self.work, self.gcc, self.compiler, self.flags = work, gcc, compiler, flags
        self.members = []  # (path, closure)
        self.sets = []     # (names, paths), largest first
        self.made = {}

    def plan(self):
        """The sets of headers to precompile: at each level, the include lines
        whose file that share of the members includes."""
        folders = search_path(self.compiler, self.flags)
        count, name_of, first_seen = {}, {}, {}
        for path, closure in self.members:
            with open(path, encoding="utf-8", errors="replace") as f:
                for name in INCLUDE.findall(f.read()):
                    found = resolve(name, os.path.dirname(path), folders)
                    if found and found not in name_of:
                        name_of[found] = name if name.startswith("<") else '"%s"' % found
                        first_seen[found] = len(first_seen)
        for found in name_of:
            count[found] = sum(1 for _, closure in self.members if found in closure)
        n = len(self.members)
        seen = set()
        for level in LEVELS:
            chosen = sorted((f for f in name_of if count[f] >= level * n),
                            key=lambda f: (not name_of[f].startswith("<"), first_seen[f]))
            if chosen and tuple(chosen) not in seen:
                seen.add(tuple(chosen))
                self.sets.append(([name_of[f] for f in chosen], set(chosen)))
        self.sets.reverse()
        # Each member takes the largest set it includes all of itself.
        users = {}
        self.choice = {}
        for path, closure in self.members:
            for i, (_, paths) in enumerate(self.sets):
                if paths <= closure:
                    self.choice[path] = i
                    users[i] = users.get(i, 0) + 1
                    break
        for path in list(self.choice):
            if users[self.choice[path]] < LEAST_USERS:
                # Too few for a set of their own: the next smaller set all of it includes.
                i = self.choice[path]
                closure = dict(self.members)[path]
                smaller = [j for j in range(i + 1, len(self.sets))
                           if users.get(j, 0) >= LEAST_USERS and self.sets[j][1] <= closure]
                if smaller:
                    self.choice[path] = smaller[0]
                else:
                    del self.choice[path]
        return {self.choice[p] for p in self.choice}

    def build(self, i):
        """The options that prefix the precompiled set, or None when it does not build."""
        if i not in self.made:
            names = self.sets[i][0]
            key = hashlib.sha1(repr((self.compiler, self.flags, names)).encode()).hexdigest()[:16]
            header = os.path.join(self.work, key + ".h")
            with open(header, "w") as f:
                f.write("#pragma once\n" + "".join("#include %s\n" % h for h in names))
            # gcc finds header.gch beside the header it is told to include.
            out = header + ".gch" if self.gcc else os.path.join(self.work, key + ".pch")
            # clang also instantiates there what the headers' own code uses,
            # which each file would do again (half of a test file's time).
            eager = [] if self.gcc else ["-Xclang", "-fpch-instantiate-templates"]
            ok = run([self.compiler] + self.flags + eager + ["-x", "c++-header", header, "-o", out])[0] == 0
            use = ["-include", header, "-Winvalid-pch"] if self.gcc else ["-include-pch", out]
            self.made[i] = use if ok else None
        return self.made[i]

    def prefix(self, path):
        return self.build(self.choice[path]) if path in self.choice else None


def check(units, work, gcc, label):
    os.makedirs(work, exist_ok=True)
    groups = {}
    for path, (target, compiler, flags) in units.items():
        key = (target, compiler, tuple(flags))
        if key not in groups:
            groups[key] = Group(work, gcc, compiler, flags)
    items = sorted(units.items())

    # One search path a set of options: the folders decide what a name means.
    readers = {}
    for path, (target, compiler, flags) in items:
        key = (compiler, tuple(flags))
        if key not in readers:
            readers[key] = Closures(search_path(compiler, flags))
        closure = readers[key].of(path)
        groups[(target, compiler, tuple(flags))].members.append((path, closure))
    with ThreadPoolExecutor(JOBS) as pool:
        wanted = list(pool.map(lambda g: [(g, i) for i in g.plan()], groups.values()))
    with ThreadPoolExecutor(JOBS) as pool:
        list(pool.map(lambda w: w[0].build(w[1]), [w for ws in wanted for w in ws]))

    def compile_one(item):
        path, (target, compiler, flags) = item
        prefix = groups[(target, compiler, tuple(flags))].prefix(path)
        rc, _, err = run([compiler] + flags + (prefix or []) + lang(path) + ["-fsyntax-only", path])
        if rc != 0 and prefix:
            # Told alone, without the precompiled set, in case that was the cause.
            rc, _, err = run([compiler] + flags + lang(path) + ["-fsyntax-only", path])
        return path, rc, err

    with ThreadPoolExecutor(JOBS) as pool:
        results = list(pool.map(compile_one, items))
    bad = [(p, err) for p, rc, err in results if rc != 0]
    for path, err in bad:
        print("--- %s does not compile alone (%s):" % (os.path.relpath(path, ROOT), label))
        lines = [l for l in err.splitlines() if "error" in l or "fatal" in l]
        print("\n".join(lines[:8]))
        print("(include the header that declares what is named above in that file)")
    print("%s: %d files compiled alone, %d failed" % (label, len(results), len(bad)))
    return not bad


# As the test run's builds: batches and precompiled headers as they have them,
# every target (tests, benchmarks, fuzz targets).
EVERY_TARGET = ["-DVELMORA_TESTS=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]


def configure(build, options):
    rc, out, err = run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja"] + EVERY_TARGET + options)
    if rc != 0:
        print(out + err)
        sys.exit("cannot configure " + build)


def with_headers(units, win, near):
    """units and the headers, each checked with the options of the target
    nearest to it in near (in a group of the headers of that target)."""
    for h in headers(win):
        found = nearest(h, near)
        if found:
            units[h] = ("%s headers" % found[0],) + found[1:]
    return units


def as_clang_for_mingw(clang, gxx):
    """Options under which clang reads the Windows sources as mingw's g++
    does: its C++ library and the mingw headers, in its order, and no header
    of this machine's own. clang parses a file alone in about 60% of g++'s
    time and keeps the templates its precompiled sets instantiate; None when
    it cannot parse the C++ library that way."""
    folders = search_path(gxx, [])
    library = [d for d in folders if os.sep + "c++" in d]
    system = [d for d in folders if os.path.isfile(os.path.join(d, "windows.h"))]
    rc, resource, _ = run([clang, "-print-resource-dir"])
    if rc != 0 or not library or not system:
        return None
    out = ["--target=x86_64-w64-mingw32", "-nostdinc"]
    for d in library + [os.path.join(resource.strip(), "include")] + system:
        out += ["-isystem", os.path.realpath(d)]
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write("#include <windows.h>\n#include <winsock2.h>\n#include <mutex>\n#include <thread>\n"
                    "#include <string>\nint main() { std::mutex m; std::lock_guard g(m); return 0; }\n")
        probe.flush()
        return out if run([clang] + out + ["-std=c++20", "-fsyntax-only", probe.name])[0] == 0 else None


def main():
    native = os.path.join(ROOT, "build", "includes")
    configure(native, ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=clang-14", "-DCMAKE_CXX_COMPILER=clang++-14",
                       "-DVELMORA_SANITIZE=address", "-DVELMORA_FUZZ=ON", "-DVELMORA_BENCH=ON"])
    win = os.path.join(ROOT, "build", "includes-windows")
    configure(win, ["-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake")])
    ok = True
    units = load(native)
    ok &= check(with_headers(dict(units), False, units), os.path.join(native, "include-check"), False, "native")
    all_win = load(win)
    only = {p: u for p, u in all_win.items() if p not in units}
    only = with_headers(only, True, all_win)
    clang = next(iter(units.values()))[1] if units else None
    reader = None
    if clang and only:
        reader = as_clang_for_mingw(clang, next(iter(only.values()))[1])
    if reader:
        only = {p: (t, clang, reader + f) for p, (t, _, f) in only.items()}
    ok &= check(only, os.path.join(win, "include-check"), not reader, "windows")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
