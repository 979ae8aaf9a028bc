#!/usr/bin/env python3
"""Fails when a file of a group includes a header of a group that group does not link.

A group is a folder src/G/ with a CMakeLists.txt defining dorv_G; the groups it may use are the
dorv_* libraries its `target_link_libraries(dorv_G PUBLIC ...)` names, and theirs in turn.
Checked: every file under src/G/ and tests/G/; libs/ and the library tests include no group.
Inside src/, modules (src/G/M/... folders, and src/G/M.hpp/.cpp files) include each other without a
cycle: a record or predicate two modules share belongs to a module below both. Every header of a
module declares a namespace named after the module (dorv::M, or dorv::G::M), and a dorv namespace
is declared in the headers of one group only. The README's group order lists each group after the
groups it links.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
src = os.path.join(root, "src")
groups = sorted(g for g in os.listdir(src) if os.path.isfile(os.path.join(src, g, "CMakeLists.txt")))
uses = {}
for g in groups:
    text = open(os.path.join(src, g, "CMakeLists.txt"), encoding="utf-8").read()
    uses[g] = set()
    for m in re.finditer(r"target_link_libraries\(\s*dorv_%s\s+PUBLIC([^)]*)\)" % re.escape(g), text):
        uses[g] |= {u for u in re.findall(r"\bdorv_(\w+)", m.group(1)) if u in groups}

def closure(g, seen=()):
    out = set()
    for u in uses[g]:
        if u in seen:
            sys.exit("layering: groups link in a cycle: " + " -> ".join(seen + (g, u)))
        out |= {u} | closure(u, seen + (g,))
    return out

allowed = {g: closure(g) | {g} for g in groups}
include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
errors = []

def check(path, own):
    for lineno, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        m = include.match(line)
        if m and m.group(1) in groups and m.group(1) not in own:
            errors.append("%s:%d: includes group `%s`, which is not linked here" %
                          (os.path.relpath(path, root), lineno, m.group(1)))

def walk(folder, own):
    for dirpath, _, files in os.walk(folder):
        for f in files:
            if f.endswith((".cpp", ".hpp", ".h", ".cc")):
                check(os.path.join(dirpath, f), own)

for g in groups:
    walk(os.path.join(src, g), allowed[g])
    walk(os.path.join(root, "tests", g), allowed[g])
walk(os.path.join(root, "libs"), set())
for lib in ("common", "strict_json", "ravelproc", "vantor_api"):
    walk(os.path.join(root, "tests", lib), set())

def module_of(rel):
    parts = rel.split("/")
    if len(parts) < 2 or parts[0] not in groups:
        return None
    return parts[0] + "/" + (parts[1].rsplit(".", 1)[0] if len(parts) == 2 else parts[1])

edges = {}
for dirpath, _, files in os.walk(src):
    for f in files:
        if not f.endswith((".cpp", ".hpp")):
            continue
        path = os.path.join(dirpath, f)
        mod = module_of(os.path.relpath(path, src))
        if mod is None:
            continue
        for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(path, encoding="utf-8",
                                                                     errors="replace").read(), re.M):
            dep = module_of(inc)
            if dep and dep != mod and os.path.exists(os.path.join(src, inc)):
                edges.setdefault(mod, {}).setdefault(dep, os.path.relpath(path, root))

namespace_decl = re.compile(r"^\s*namespace\s+([\w:]+)\s*\{", re.M)
for dirpath, _, files in os.walk(src):
    for f in files:
        if not f.endswith(".hpp"):
            continue
        path = os.path.join(dirpath, f)
        mod = module_of(os.path.relpath(path, src))
        if mod is None:
            continue
        name = mod.split("/")[1]
        declared = namespace_decl.findall(open(path, encoding="utf-8", errors="replace").read())
        if not any(name in d.split("::") for d in declared):
            errors.append("%s: declares no namespace `%s`" % (os.path.relpath(path, root), name))

# A namespace belongs to one group: the innermost namespace each header declares is named in the
# headers of one group only (a shared name hides which group owns the code). `shared_namespaces`
# lists the names still declared in two groups.
shared_namespaces = {
    "dorv::block_bad_cmd",
    "dorv::block_bad_cmd_rm_override",
    "dorv::codex_bridge",
    "dorv::daemon::gc_service",
    "dorv::foreground_runtime",
    "dorv::main",
    "dorv::provider_catalog",
    "dorv::rm_tool",
    "dorv::runner",
    "dorv::scanner_hook_migration",
    "dorv::session_history",
    "dorv::settings",
}
token = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'"
                   r"|\bnamespace\s+([\w:]+)\s*\{|\bnamespace\s*\{|[{}]", re.S)
# A block that only forward-declares (namespace dorv::cli { struct Commands; }) names the owner's
# types; it puts no part of the namespace into the declaring group.
forward_only = re.compile(r"\s*(?:(?:struct|class|enum\s+class|enum\s+struct)\s+\w+"
                          r"(?:\s*:\s*[\w:]+)?\s*;\s*)*")

def declared_namespaces(text):
    out, stack, depth = set(), [], 0
    for m in token.finditer(text):
        t = m.group(0)
        if t[0] in "/\"'":
            continue
        if t == "{":
            depth += 1
        elif t == "}":
            depth -= 1
            if stack and stack[-1][1] == depth:
                name, _, start = stack.pop()
                body = re.sub(r"//[^\n]*|/\*.*?\*/", "", text[start:m.start()], flags=re.S)
                if name and not forward_only.fullmatch(body):
                    out.add("::".join([n for n, _, _ in stack if n] + [name]))
        else:
            stack.append((m.group(1) or "", depth, m.end()))
            depth += 1
    return out

owners = {}
for g in groups:
    for dirpath, _, files in os.walk(os.path.join(src, g)):
        for f in sorted(files):
            if f.endswith(".hpp"):
                path = os.path.join(dirpath, f)
                for n in declared_namespaces(open(path, encoding="utf-8", errors="replace").read()):
                    owners.setdefault(n, {}).setdefault(g, os.path.relpath(path, root))
for n, by_group in sorted(owners.items()):
    # Forward declarations of a library's names (namespace re2 { class RE2; }) are not ours.
    if n.split("::")[0] == "dorv" and len(by_group) > 1 and n not in shared_namespaces:
        errors.append("namespace `%s` is declared in %d groups: %s" % (
            n, len(by_group), ", ".join(sorted(by_group.values()))))
for n in sorted(shared_namespaces):
    if len(owners.get(n, {})) < 2:
        errors.append("namespace `%s` is listed as shared but is declared in one group: drop it "
                      "from shared_namespaces" % n)

# The README lists the groups lowest first: each after every group it links.
readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
order_text = readme[readme.find("lowest first:"):]
order_text = order_text[:order_text.find("at the top")]
order = [g for g in re.findall(r"`(\w+)`", order_text + "`main`") if g in groups]
if sorted(set(order)) != groups:
    errors.append("README.md: the group order names %s, not every group once" % ", ".join(order))
for i, g in enumerate(order):
    for u in sorted(uses[g]):
        if u in order and order.index(u) > i:
            errors.append("README.md: `%s` is listed below `%s`, which it links" % (g, u))

# The parsed command line stays in `main` and `cli`: the entry translates it once into the records
# the groups below need (`cli/launch_options`).
takes_args = re.compile(r'^\s*#\s*include\s+"cli/args/args\.hpp"|\bargs::Args\b', re.M)
for g in groups:
    if g in ("main", "cli"):
        continue
    for dirpath, _, files in os.walk(os.path.join(src, g)):
        for f in sorted(files):
            if not f.endswith(".hpp"):
                continue
            path = os.path.join(dirpath, f)
            if takes_args.search(open(path, encoding="utf-8", errors="replace").read()):
                errors.append("%s: takes the parsed command line (args::Args); `main` translates it "
                              "into a record instead" % os.path.relpath(path, root))

# Depth-first search for a back edge; each cycle is reported once, by one of its files.
state, stack = {}, []

def visit(m):
    state[m] = 1
    stack.append(m)
    for d, via in sorted(edges.get(m, {}).items()):
        if state.get(d) == 1:
            cycle = stack[stack.index(d):] + [d]
            errors.append("%s: modules include each other: %s" % (via, " -> ".join(cycle)))
        elif d not in state:
            visit(d)
    stack.pop()
    state[m] = 2

for m in sorted(edges):
    if m not in state:
        visit(m)

for e in errors:
    print(e)
if errors:
    sys.exit(1)
print("layering: %d groups, no include crosses upward, no module cycle, headers in their module's "
      "namespace, no namespace in two groups but the %d listed" % (len(groups), len(shared_namespaces)))
