#!/usr/bin/env python3
"""Compiles every source and header of the tree as if alone (-fsyntax-only):
a file that uses what only its unity batch neighbours or the precompiled
headers of the build include fails here with the file and what was missing.

Usage: check_includes.py
It configures (no build) build/includes with clang and build/includes-windows
with mingw, one source a unit and no precompiled headers, with every target
(tests, benchmarks, fuzz targets). The native one checks what it compiles and
the headers it can; the Windows one only what the native one cannot: the
*_win files, desktop/ and the Windows half of the headers.

Speed: parsing a file alone costs seconds, most of it GoogleTest, the standard
library and the layer headers. A file is therefore checked with a header
precompiled from those when, and only when, it includes all of them itself
(what its preprocessing lists): the precompiled part then adds nothing the
file would not see alone, and the headers themselves are checked alone here.
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOBS = int(os.environ.get("VELMORA_CHECK_JOBS", os.cpu_count() or 2))
STD = ["algorithm", "atomic", "chrono", "cstdint", "functional", "map", "memory", "mutex",
       "optional", "string", "string_view", "utility", "vector"]
GTEST = ["gtest/gtest.h", "gmock/gmock.h"]
# What most sources of a layer include (as the build's precompiled headers).
LAYER = {"ua": ["ua/UserAgentImpl.h", "ua/call/Call.h"]}
WINDOWS_INCLUDE = re.compile(r'^\s*#\s*include\s*<windows\.h>', re.M)


def ours(path):
    rel = os.path.relpath(path, ROOT)
    return not rel.startswith("..") and not rel.startswith("build" + os.sep)


def flags_of(command):
    """The options that decide what a file sees: language, include folders, macros."""
    args = shlex.split(command) if isinstance(command, str) else list(command)
    compiler, out, i = args[0], [], 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D", "-include") and i + 1 < len(args):
            out += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-std=", "-isystem")):
            out.append(a)
        i += 1
    return compiler, out


def load(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    units = {}
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if not ours(path) or not path.endswith(".cpp"):
            continue
        units[path] = flags_of(e.get("command") or e.get("arguments"))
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
    """The flags of the source nearest to a header: same folder, else the one above."""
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


def deps(compiler, flags, path):
    """Every file a file includes, itself left out."""
    lang = ["-x", "c++"] if path.endswith(".h") else []
    rc, out, err = run([compiler] + flags + lang + ["-M", path])
    if rc != 0:
        return None
    names = shlex.split(out.replace("\\\n", " "))[1:]
    return {os.path.realpath(n) for n in names} - {os.path.realpath(path)}


class Prefixes:
    """Headers precompiled from sets that many files include, one per set of flags."""

    def __init__(self, work, gcc):
        self.work, self.gcc, self.made = work, gcc, {}
        os.makedirs(work, exist_ok=True)

    def tiers(self, path):
        rel = os.path.relpath(path, ROOT).split(os.sep)
        layer = LAYER.get(rel[0], [])
        std = ["<%s>" % h for h in STD]
        test = ["<%s>" % h for h in GTEST] if "tests" in rel else []
        layer = ['"%s"' % h for h in layer]
        tiers = [test + std + layer, test + std, test[:1], std, ["<string>"]]
        seen, out = set(), []
        for t in tiers:
            if t and tuple(t) not in seen:
                seen.add(tuple(t))
                out.append(t)
        return out

    def source(self, compiler, flags, tier):
        key = hashlib.sha1(repr((compiler, flags, tier)).encode()).hexdigest()[:16]
        header = os.path.join(self.work, key + ".h")
        if not os.path.exists(header):
            with open(header, "w") as f:
                f.write("#pragma once\n" + "".join("#include %s\n" % h for h in tier))
        return key, header

    def closure(self, compiler, flags, tier):
        key, header = self.source(compiler, flags, tier)
        if ("deps", key) not in self.made:
            self.made[("deps", key)] = deps(compiler, flags, header)
        return self.made[("deps", key)]

    def build(self, compiler, flags, tier):
        """The options that prefix the precompiled set, or None when it does not build."""
        key, header = self.source(compiler, flags, tier)
        if ("pch", key) not in self.made:
            # gcc finds header.gch beside the header it is told to include.
            out = header + ".gch" if self.gcc else os.path.join(self.work, key + ".pch")
            ok = run([compiler] + flags + ["-x", "c++-header", header, "-o", out])[0] == 0
            use = ["-include", header, "-Winvalid-pch"] if self.gcc else ["-include-pch", out]
            self.made[("pch", key)] = use if ok else None
        return self.made[("pch", key)]


def check(units, prefixes, label):
    # What each file includes, and which precompiled set it may use.
    def plan(item):
        path, (compiler, flags) = item
        own = deps(compiler, flags, path)
        if own is None:
            return path, compiler, flags, None
        for tier in prefixes.tiers(path):
            needed = prefixes.closure(compiler, flags, tier)
            if needed is not None and needed <= own:
                return path, compiler, flags, tier
        return path, compiler, flags, None

    with ThreadPoolExecutor(JOBS) as pool:
        plans = list(pool.map(plan, sorted(units.items())))
    wanted = {}
    for _, compiler, flags, tier in plans:
        if tier:
            wanted[repr((compiler, flags, tier))] = (compiler, flags, tier)
    with ThreadPoolExecutor(JOBS) as pool:
        list(pool.map(lambda w: prefixes.build(*w), wanted.values()))

    def compile_one(p):
        path, compiler, flags, tier = p
        prefix = prefixes.build(compiler, flags, tier) if tier else None
        lang = ["-x", "c++"] if path.endswith(".h") else []
        rc, _, err = run([compiler] + flags + (prefix or []) + lang + ["-fsyntax-only", path])
        if rc != 0 and prefix:
            # Told alone, without the precompiled set, in case that was the cause.
            rc, _, err = run([compiler] + flags + lang + ["-fsyntax-only", path])
        return path, rc, err

    with ThreadPoolExecutor(JOBS) as pool:
        results = list(pool.map(compile_one, plans))
    bad = [(p, err) for p, rc, err in results if rc != 0]
    for path, err in bad:
        print("--- %s does not compile alone (%s):" % (os.path.relpath(path, ROOT), label))
        lines = [l for l in err.splitlines() if "error" in l or "fatal" in l]
        print("\n".join(lines[:8]))
        print("(include the header that declares what is named above in that file)")
    print("%s: %d files compiled alone, %d failed" % (label, len(results), len(bad)))
    return not bad


ALONE = ["-DVELMORA_TESTS=ON", "-DVELMORA_TEST_BATCH=1", "-DVELMORA_LIBRARY_BATCH=1", "-DVELMORA_PCH=OFF",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]


def configure(build, options):
    rc, out, err = run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja"] + ALONE + options)
    if rc != 0:
        print(out + err)
        sys.exit("cannot configure " + build)


def main():
    native = os.path.join(ROOT, "build", "includes")
    configure(native, ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=clang-14", "-DCMAKE_CXX_COMPILER=clang++-14",
                       "-DVELMORA_SANITIZE=address", "-DVELMORA_FUZZ=ON", "-DVELMORA_BENCH=ON"])
    win = os.path.join(ROOT, "build", "includes-windows")
    configure(win, ["-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-x86_64.cmake")])
    ok = True
    units = load(native)
    for h in headers(False):
        flags = nearest(h, units)
        if flags:
            units[h] = flags
    ok &= check(units, Prefixes(os.path.join(native, "include-check"), False), "native")
    all_win = load(win)
    only = {p: f for p, f in all_win.items() if p not in units}
    for h in headers(True):
        flags = nearest(h, all_win)
        if flags:
            only[h] = flags
    ok &= check(only, Prefixes(os.path.join(win, "include-check"), True), "windows")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
