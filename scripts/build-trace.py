#!/usr/bin/env python3
"""Where a build's compile time goes, summed over clang's -ftime-trace files.

  cmake -S . -B build-trace -G Ninja <the build's options> \
        -DCMAKE_CXX_FLAGS="-ftime-trace -ftime-trace-granularity=200"
  CCACHE_DISABLE=1 ninja -C build-trace
  scripts/build-trace.py build-trace [--top N] [--only REGEX] [--json OUT]

Prints, per translation unit, the compile time split into frontend and
backend; and summed over all units: templates instantiated (InstantiateClass,
InstantiateFunction), functions generated (CodeGen Function, OptFunction),
headers parsed (Source), classes parsed and the backend's passes. Times are
self times (an event's own time without the events nested in it), by the full
name and by the template's name without its arguments; headers are shown with
their inclusive time too. Events shorter than the granularity are left out of
the trace and counted in the event around them.

The headers are also listed per precompiled header (read from the build's
compile_commands.json): for the units that use each one, which headers they
still parse themselves, so that a header worth precompiling shows with the
units that would gain.
"""

import collections
import json
import os
import re
import sys

args = sys.argv[1:]
top = 40
only = None
outjson = None
if '--top' in args:
    i = args.index('--top'); top = int(args[i + 1]); del args[i:i + 2]
if '--only' in args:
    i = args.index('--only'); only = re.compile(args[i + 1]); del args[i:i + 2]
if '--json' in args:
    i = args.index('--json'); outjson = args[i + 1]; del args[i:i + 2]
root = args[0]

# Unit (trace file, relative to the build) -> the precompiled header it uses.
pch_of = {}
try:
    with open(os.path.join(root, 'compile_commands.json')) as fh:
        for c in json.load(fh):
            cmd = c.get('command', '')
            o = re.search(r' -o (\S+)', cmd)
            if not o:
                continue
            m = re.search(r'-include-pch -Xclang (\S+)/cmake_pch\.hxx\.pch', cmd)
            tier = os.path.basename(m.group(1)).replace('.dir', '') if m else '(none)'
            if '-emit-pch' in cmd:
                tier = '(building a header)'
            pch_of[re.sub(r'\.(o|pch)$', '.json', o.group(1))] = tier
except (OSError, ValueError):
    pass
tier_incl = collections.defaultdict(collections.Counter)  # tier -> header -> inclusive us
tier_units = collections.defaultdict(collections.Counter)  # tier -> header -> units
tier_n = collections.Counter()
tier_c = collections.Counter()


def family(name):
    """Template name without its arguments: a<b<c>>::d<e>(f) -> a<>::d<>."""
    out = []
    depth = 0
    for ch in name:
        if ch == '<':
            if depth == 0:
                out.append('<>')
            depth += 1
        elif ch == '>':
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    s = ''.join(out)
    s = re.sub(r'\(.*$', '', s)  # drop parameter lists
    return s


def bucket(name):
    """Library a name belongs to, for the coarse table."""
    n = name
    for k, pat in (('nlohmann', 'nlohmann'), ('gtest', 'testing::'), ('fmt', 'fmt::'),
                   ('std::function', 'std::function|std::_Function'), ('std', 'std::|__gnu_cxx'),
                   ('boost', 'boost::'), ('spdlog', 'spdlog::'), ('zelc', 'zelc::|quarn|kalto')):
        if re.match(r'(\(anonymous namespace\)::)?(' + pat + ')', n):
            return k
    return 'other'


units = []
totals = collections.Counter()  # clang's own per-unit totals, summed
self_t = collections.defaultdict(lambda: collections.Counter())
incl_t = collections.defaultdict(lambda: collections.Counter())
count_t = collections.defaultdict(lambda: collections.Counter())
units_with = collections.defaultdict(lambda: collections.Counter())
kinds = ('InstantiateClass', 'InstantiateFunction', 'CodeGen Function', 'OptFunction', 'Source',
         'ParseClass', 'RunPass', 'ParseTemplate', 'DebugType', 'DebugFunction', 'DebugGlobalVariable')

for dp, dn, fn in os.walk(root):
    for f in fn:
        if not f.endswith('.json') or f in ('compile_commands.json',):
            continue
        p = os.path.join(dp, f)
        if only and not only.search(p):
            continue
        try:
            with open(p) as fh:
                d = json.load(fh)
        except Exception:
            continue
        ev = d.get('traceEvents') if isinstance(d, dict) else None
        if not ev:
            continue
        rel = os.path.relpath(p, root)
        tot = {'ExecuteCompiler': 0, 'Frontend': 0, 'Backend': 0}
        bytid = collections.defaultdict(list)
        # Headers come as async begin/end pairs ("b"/"e"), nested per thread.
        open_src = collections.defaultdict(list)
        tier = pch_of.get(os.path.relpath(p, root), '(none)')
        unit_hdr = set()
        for e in sorted((e for e in ev if e.get('ph') in ('b', 'e') and e.get('name') == 'Source'),
                        key=lambda e: (e['ts'], 0 if e['ph'] == 'e' else 1)):
            st = open_src[e.get('tid')]
            if e['ph'] == 'b':
                st.append([e['ts'], e.get('args', {}).get('detail', ''), 0])
            elif st:
                ts, det, cs = st.pop()
                dur = e['ts'] - ts
                if st:
                    st[-1][2] += dur
                self_t['Source'][det] += dur - cs
                incl_t['Source'][det] += dur
                count_t['Source'][det] += 1
                units_with['Source'][det] += 1
                tier_incl[tier][det] += dur
                if det not in unit_hdr:
                    unit_hdr.add(det)
                    tier_units[tier][det] += 1
        for e in ev:
            if e.get('ph') != 'X':
                continue
            n = e.get('name', '')
            if n in tot:
                tot[n] += e['dur']
            if n.startswith('Total '):
                totals[n[6:]] += e['dur']
                continue
            bytid[e.get('tid')].append(e)
        seen = collections.defaultdict(set)
        for tid, es in bytid.items():
            es.sort(key=lambda e: (e['ts'], -e['dur']))
            stack = []  # [event, child_sum]
            def close(item):
                e, cs = item
                n = e['name']
                if n in kinds:
                    det = e.get('args', {}).get('detail', '')
                    self_t[n][det] += e['dur'] - cs
                    incl_t[n][det] += e['dur']
                    count_t[n][det] += 1
                    if det not in seen[n]:
                        seen[n].add(det)
                        units_with[n][det] += 1
            for e in es:
                end = e['ts'] + e['dur']
                while stack and stack[-1][0]['ts'] + stack[-1][0]['dur'] <= e['ts']:
                    close(stack.pop())
                if stack:
                    stack[-1][1] += e['dur']
                stack.append([e, 0])
            while stack:
                close(stack.pop())
        units.append((rel, tot['ExecuteCompiler'], tot['Frontend'], tot['Backend']))
        tier_n[tier] += 1
        tier_c[tier] += tot['ExecuteCompiler']


def s(us):
    return us / 1e6


allc = sum(u[1] for u in units)
allf = sum(u[2] for u in units)
allb = sum(u[3] for u in units)
print(f'units {len(units)}: compile {s(allc):.0f} s, frontend {s(allf):.0f} s, backend {s(allb):.0f} s')

cats = collections.Counter()
for rel, c, fr, b in units:
    k = 'pch' if 'pch' in rel else ('test' if '_test.dir' in rel else 'lib')
    cats[k + ' total'] += c
    cats[k + ' frontend'] += fr
    cats[k + ' backend'] += b
    cats[k + ' n'] += 1
for k in sorted(cats):
    print(f'  {k}: {cats[k] if k.endswith(" n") else round(s(cats[k]))}')

print('clang totals over all units (s; an event nested in one of its own kind counted once):')
for k in ('Frontend', 'Source', 'ParseClass', 'PerformPendingInstantiations', 'InstantiateFunction',
          'InstantiateClass', 'CodeGen Function', 'Backend', 'OptModule', 'CodeGenPasses'):
    print(f'  {k}: {s(totals[k]):.0f}')

print(f'\n== top {top} units (s: total frontend backend)')
for rel, c, fr, b in sorted(units, key=lambda u: -u[1])[:top]:
    print(f'{s(c):7.1f} {s(fr):7.1f} {s(b):7.1f}  {rel}')

for kind in ('InstantiateClass', 'InstantiateFunction', 'CodeGen Function', 'OptFunction', 'Source',
             'ParseClass', 'RunPass', 'DebugType'):
    tot_self = sum(self_t[kind].values())
    tot_incl = sum(incl_t[kind].values())
    print(f'\n== {kind}: self {s(tot_self):.0f} s (inclusive {s(tot_incl):.0f} s)')
    if kind == 'Source':
        print('-- by header, inclusive s / self s / units')
        for det, v in incl_t[kind].most_common(top):
            print(f'{s(v):8.1f} {s(self_t[kind][det]):8.1f} {units_with[kind][det]:5d}  {det}')
        if pch_of:
            print('-- by precompiled header: its units and their compile s, then the headers '
                  'those units parse themselves (inclusive s / units)')
            for t, n in sorted(tier_n.items(), key=lambda kv: -tier_c[kv[0]]):
                print(f'  {t}: {n} units, {s(tier_c[t]):.0f} s')
                hdrs = [(d, v) for d, v in tier_incl[t].most_common() if not re.search(r'\.(cpp|cxx|cc)$', d)]
                for det, v in hdrs[:max(5, top // 4)]:
                    print(f'  {s(v):8.1f} {tier_units[t][det]:5d}  {det}')
        continue
    if kind == 'RunPass':
        for det, v in self_t[kind].most_common(15):
            print(f'{s(v):8.1f}  {det}')
        continue
    fam = collections.Counter()
    famn = collections.Counter()
    buck = collections.Counter()
    for det, v in self_t[kind].items():
        fam[family(det)] += v
        famn[family(det)] += count_t[kind][det]
        buck[bucket(det)] += v
    print('-- by library (self s): ' + ', '.join(f'{k} {s(v):.0f}' for k, v in buck.most_common()))
    print(f'-- by template family (self s / count)')
    for det, v in fam.most_common(top):
        print(f'{s(v):8.1f} {famn[det]:7d}  {det[:200]}')
    print(f'-- by full name (self s / count / units)')
    for det, v in self_t[kind].most_common(top // 2):
        print(f'{s(v):8.1f} {count_t[kind][det]:6d} {units_with[kind][det]:4d}  {det[:200]}')

if outjson:
    with open(outjson, 'w') as fh:
        json.dump({'units': units}, fh)
