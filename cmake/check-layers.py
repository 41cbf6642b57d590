#!/usr/bin/env python3
"""Checks the tree's layers (cmake/Layers.cmake) against what CMake links and what the files include.

Fails on a library that links a library of a higher layer, on a cycle of
library links, on a file that includes a header of a higher layer or of a
folder of its own layer that its library does not link (directly or through
others), and on product code that includes testing/. --print shows the layers and the folders' order inside them.
"""
import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_ENDINGS = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')


def is_test_file(rel):
    name = os.path.basename(rel)
    parts = rel.split('/')
    return (bool({'tests', 'TestPrograms'} & set(parts[:-1]))
            or name.endswith(('Tests.cpp', 'Test.cpp', 'Fuzz.cpp')))


def read_graph(path):
    layers, targets = [], {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'layer':
                name, _, prefixes = fields[1].partition('=')
                layers.append((name, prefixes.split()))
            elif fields[0] == 'target':
                _, name, kind, folder, links = fields
                targets[name] = {'kind': kind, 'dir': folder, 'links': links.split()}
    return layers, targets


def layer_of(folder, layers):
    best, best_len = None, -1
    for index, (_, prefixes) in enumerate(layers):
        for p in prefixes:
            if (folder == p or folder.startswith(p + '/')) and len(p) > best_len:
                best, best_len = index, len(p)
    return best


def is_test_target(name, info):
    return name.endswith('_tests') or info['dir'].split('/')[0] in ('testing', 'bench')


def closure(start, targets):
    seen, todo = set(), list(start)
    while todo:
        t = todo.pop()
        if t in seen or t not in targets:
            continue
        seen.add(t)
        todo.extend(targets[t]['links'])
    return seen


def find_cycles(targets, names):
    # Tarjan's strongly connected components over the product libraries' links.
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in targets[v]['links']:
            if w not in names:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(names):
        if v not in index:
            visit(v)
    return out


def owner_folder(rel_dir, folders):
    d = rel_dir
    while True:
        if d in folders:
            return d
        if not d:
            return None
        d = os.path.dirname(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--graph', required=True)
    ap.add_argument('--root', required=True)
    ap.add_argument('--print', action='store_true', dest='show')
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    layers, targets = read_graph(args.graph)
    problems = []

    # Programs sit above their folder's library: their links are not ordered, only what their files reach.
    product = {n for n, i in targets.items() if not is_test_target(n, i) and i['kind'] != 'EXECUTABLE'}
    by_dir = collections.defaultdict(list)
    for n, i in targets.items():
        by_dir[i['dir']].append(n)
    for n in sorted(targets):
        if not targets[n]['dir']:
            continue  # the build's own helpers (the tests' precompiled header)
        if layer_of(targets[n]['dir'], layers) is None:
            problems.append(f"{n} ({targets[n]['dir']}): its folder is in no layer of cmake/Layers.cmake")

    # Links: a product library links only its own layer or below.
    for n in sorted(product):
        mine = layer_of(targets[n]['dir'], layers)
        for l in targets[n]['links']:
            if l in targets and mine is not None:
                theirs = layer_of(targets[l]['dir'], layers)
                if theirs is not None and theirs > mine:
                    problems.append(f"{n} ({layers[mine][0]}) links {l} ({layers[theirs][0]}), a higher layer")
    for cycle in find_cycles(targets, product):
        problems.append('library links form a cycle: ' + ' -> '.join(cycle))

    # Includes: a folder's files reach the folders its libraries link; its tests those its tests link.
    folders = set(by_dir)
    test_layer = layer_of('testing', layers)
    for folder in sorted(folders):
        mine = layer_of(folder, layers)
        if not folder or mine is None:
            continue
        own = by_dir[folder]
        if mine == test_layer:
            continue  # test support: its programs link what they test
        product_reach = closure([t for t in own if t in product], targets)
        test_reach = closure(own, targets) | product_reach
        allowed = {True: {targets[t]['dir'] for t in test_reach} | {folder},
                   False: {targets[t]['dir'] for t in product_reach} | {folder}}
        # A lower layer is complete without this one; inside a layer the links order the folders.
        def below(other, mine=mine):
            theirs = layer_of(other, layers)
            return theirs is not None and theirs < mine

        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            rel_dir = os.path.relpath(dirpath, root)
            # Nested folders with libraries of their own are checked as themselves.
            dirnames[:] = [d for d in dirnames
                           if os.path.join(rel_dir, d) not in folders and d not in ('build', '.git')]
            for name in sorted(filenames):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                rel = os.path.join(rel_dir, name)
                test = is_test_file(rel)
                if owner_folder(rel_dir, folders) != folder:
                    continue
                with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    here = os.path.normpath(os.path.join(rel_dir, inc))
                    target = here if os.path.isfile(os.path.join(root, here)) else os.path.normpath(inc)
                    if not os.path.isfile(os.path.join(root, target)):
                        continue  # a generated header or a library's own
                    theirs = owner_folder(os.path.dirname(target), folders)
                    if theirs is None:
                        theirs = target.split('/')[0]
                    top = theirs.split('/')[0]
                    if not test and top == 'testing' and folder.split('/')[0] != 'testing':
                        problems.append(f"{rel} includes {target}: product code includes test support")
                    elif theirs not in allowed[test] and not below(theirs, mine):
                        what = "its tests do not link" if test else "its library does not link"
                        problems.append(f"{rel} includes {target}: {folder} {what} {theirs}")

    if args.show and not find_cycles(targets, product):
        # Inside a layer a folder stands one floor above the highest folder of that layer it links.
        floor = {}

        def floor_of(n):
            if n not in floor:
                mine = layer_of(targets[n]['dir'], layers)
                floor[n] = 1 + max([floor_of(l) for l in targets[n]['links']
                                    if l in product and layer_of(targets[l]['dir'], layers) == mine], default=-1)
            return floor[n]

        for index, (name, _) in enumerate(layers):
            highest = {}
            for n in product:
                if layer_of(targets[n]['dir'], layers) == index:
                    highest[targets[n]['dir']] = max(highest.get(targets[n]['dir'], 0), floor_of(n))
            floors = collections.defaultdict(set)
            for folder, f in highest.items():
                floors[f].add(folder)
            programs = sorted({i['dir'] for i in targets.values()
                               if i['kind'] == 'EXECUTABLE' and layer_of(i['dir'], layers) == index})
            print(f"{index}. {name}" + ('' if floors else ': programs in ' + ' '.join(programs)))
            for f in sorted(floors):
                print(f"   {f}: {' '.join(sorted(floors[f]))}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer problem(s)")
        return 1
    print('layers: no link or include runs up')
    return 0


if __name__ == '__main__':
    sys.exit(main())
