#!/usr/bin/env python3
"""Builds the LALR(1) tables of the SIP byte scanners from sip.grammar.

Usage: gen_scanners.py GRAMMAR OUT_HEADER OUT_SOURCE

Terminals are byte sets (a class or a literal byte), so transitions are computed per byte and the
columns of the action table are the byte partitions that behave alike in every state. Any LALR
conflict stops the build: the grammars must stay deterministic so a scanner fails at the first byte
that cannot extend an acceptable prefix.
"""
import re
import sys

END = 256
ALL_CODES = 257


def parse_bytes(text):
    mask = 0
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"|([0-9A-Fa-f]{2})-([0-9A-Fa-f]{2})|([0-9A-Fa-f]{2})', text):
        if m.group(1) is not None:
            for ch in m.group(1).encode('latin-1'):
                mask |= 1 << ch
        elif m.group(2) is not None:
            for b in range(int(m.group(2), 16), int(m.group(3), 16) + 1):
                mask |= 1 << b
        else:
            mask |= 1 << int(m.group(4), 16)
    return mask


def tokenize_alt(text):
    return re.findall(r'i?"(?:[^"\\]|\\.)*"|<[^>]+>|[^\s]+', text)


def load(path):
    classes, rules, order, scanners = {}, {}, [], []
    for raw in open(path, encoding='utf-8'):
        line = raw.rstrip()
        if raw.lstrip().startswith('#') or not line.strip():
            continue
        if line.startswith('class '):
            name, text = line[6:].split('=', 1)
            classes[name.strip()] = parse_bytes(text)
        elif line.startswith('scanner '):
            _, name, start = line.split()
            scanners.append((name, start))
        else:
            lhs, rhs = line.split('=', 1)
            lhs = lhs.strip()[1:-1]
            alts = []
            for alt in rhs.split(' | '):
                syms = []
                for tok in tokenize_alt(alt.strip()):
                    if tok == 'empty':
                        continue
                    if tok.startswith('<'):
                        syms.append(('N', tok[1:-1]))
                    elif tok.startswith('"') or tok.startswith('i"'):
                        fold = tok.startswith('i')
                        for ch in tok[2 if fold else 1:-1].encode('latin-1'):
                            m = 1 << ch
                            if fold and chr(ch).isalpha():
                                m |= 1 << ord(chr(ch).swapcase())
                            syms.append(('T', m))
                    else:
                        syms.append(('T', classes[tok]))
                alts.append(tuple(syms))
            rules[lhs] = alts
            order.append(lhs)
    return classes, rules, order, scanners


def reachable(rules, start):
    seen, todo = [], [start]
    while todo:
        r = todo.pop()
        if r in seen:
            continue
        seen.append(r)
        for alt in rules[r]:
            todo.extend(s[1] for s in alt if s[0] == 'N')
    return seen


def build(rules, start):
    names = reachable(rules, start)
    prods = []  # (lhs, rhs)
    by_lhs = {}
    for n in names:
        for alt in rules[n]:
            by_lhs.setdefault(n, []).append(len(prods))
            prods.append((n, alt))
    nullable = set()
    first = {n: 0 for n in names}
    changed = True
    while changed:
        changed = False
        for lhs, rhs in prods:
            f = first[lhs]
            all_null = True
            for kind, v in rhs:
                if kind == 'T':
                    f |= v
                    all_null = False
                    break
                f |= first[v]
                if v not in nullable:
                    all_null = False
                    break
            if f != first[lhs]:
                first[lhs] = f
                changed = True
            if all_null and lhs not in nullable:
                nullable.add(lhs)
                changed = True

    def first_seq(seq, la):
        f = 0
        for kind, v in seq:
            if kind == 'T':
                return f | v
            f |= first[v]
            if v not in nullable:
                return f
        return f | la

    def closure(kernel):
        items = dict(kernel)
        todo = list(kernel.keys())
        while todo:
            core = todo.pop()
            p, d = core
            rhs = prods[p][1]
            if d < len(rhs) and rhs[d][0] == 'N':
                la = first_seq(rhs[d + 1:], items[core])
                for q in by_lhs[rhs[d][1]]:
                    c = (q, 0)
                    old = items.get(c, 0)
                    if old | la != old:
                        items[c] = old | la
                        todo.append(c)
        return items

    # The augmented item: its goto on the start rule is the accepting state, which has no action.
    augmented = len(prods)
    prods.append(('$accept', (('N', start),)))
    start_kernel = {(augmented, 0): 1 << END}
    states = [start_kernel]
    index = {frozenset(start_kernel): 0}
    todo = [0]
    trans = {}
    while todo:
        s = todo.pop()
        items = closure(states[s])
        gotos = {}
        for (p, d), la in items.items():
            rhs = prods[p][1]
            if d < len(rhs):
                gotos.setdefault(rhs[d], {})
                k = gotos[rhs[d]]
                k[(p, d + 1)] = k.get((p, d + 1), 0) | la
        # Terminal transitions: split bytes by which terminal sets contain them.
        term_kernels = {}
        nonterm = {}
        for sym, k in gotos.items():
            if sym[0] == 'N':
                nonterm[sym[1]] = k
        tsyms = [(sym[1], k) for sym, k in gotos.items() if sym[0] == 'T']
        for b in range(256):
            k = {}
            for m, kk in tsyms:
                if m >> b & 1:
                    for c, la in kk.items():
                        k[c] = k.get(c, 0) | la
            if k:
                term_kernels[b] = k
        out = {}
        for key, k in list(((('b', b), k) for b, k in term_kernels.items())) + [(('n', n), k) for n, k in nonterm.items()]:
            core = frozenset(k.keys())
            if core in index:
                t = index[core]
                merged = False
                for c, la in k.items():
                    if states[t][c] | la != states[t][c]:
                        states[t][c] |= la
                        merged = True
                if merged and t not in todo:
                    todo.append(t)
            else:
                t = len(states)
                states.append(dict(k))
                index[core] = t
                todo.append(t)
            out[key] = t
        trans[s] = out
    # Actions.
    nstates = len(states)
    accept_state = trans[0][('n', start)]
    action = []
    for s in range(nstates):
        items = closure(states[s])
        row = [0] * ALL_CODES
        for b in range(256):
            t = trans[s].get(('b', b))
            if t is not None:
                row[b] = t + 1
        for (p, d), la in items.items():
            if d == len(prods[p][1]) and p != augmented:
                for c in range(ALL_CODES):
                    if la >> c & 1:
                        if row[c] != 0:
                            kind = 'shift' if row[c] > 0 else 'reduce'
                            raise SystemExit('%s: %s/reduce conflict in state %d on %d: %s vs %s' % (
                                start, kind, s, c, prods[p], prods[-row[c] - 1] if row[c] < 0 else ''))
                        row[c] = -(p + 1)
        action.append(row)
    if any(action[accept_state][c] != 0 for c in range(ALL_CODES)):
        raise SystemExit('%s: the accepting state has actions' % start)
    return names, prods[:augmented], trans, action, accept_state


def cname(rule):
    return rule.replace('-', '_')


def main():
    grammar, out_h, out_cpp = sys.argv[1:4]
    classes, rules, order, scanners = load(grammar)
    built = [(name, start, build(rules, start)) for name, start in scanners]
    rule_ids = {r: i for i, r in enumerate(order)}
    h = []
    h.append('#pragma once\n// Generated by gen_scanners.py from sip.grammar; do not edit.\n')
    h.append('#include <cstdint>\n\nnamespace Sip {\n')
    h.append('// The grammar rules of every scanner; a scan_node names the rule it matched.')
    h.append('enum class scan_rule : std::int32_t {')
    for r in order:
        h.append('    %s = %d,' % (cname(r), rule_ids[r]))
    h.append('};\n')
    h.append('// The tables of one scanner: a code (byte, or 256 for the end marker) picks a column; an action')
    h.append('// is 0 (no action), s + 1 (shift, then state s) or -(p + 1) (reduce by production p).')
    h.append('struct scanner_tables {')
    h.append('    const std::uint8_t* column;          // 257 entries')
    h.append('    std::int32_t columns;')
    h.append('    const std::int16_t* action;          // states x columns')
    h.append('    const std::int16_t* goto_state;      // states x rules of this scanner, -1 for none')
    h.append('    const std::int8_t* rule_slot;        // scan_rule -> its goto column, -1 when not used')
    h.append('    std::int32_t goto_columns;')
    h.append('    const std::int32_t* production_rule; // per production: its scan_rule')
    h.append('    const std::uint8_t* production_length;')
    h.append('    const std::uint8_t* production_children;')
    h.append('    std::int32_t start_state;')
    h.append('    std::int32_t accept_state;')
    h.append('    std::int32_t states;')
    h.append('};\n')
    for name, _, _ in built:
        h.append('extern const scanner_tables %s_tables;' % name)
    h.append('\n} // namespace Sip')
    c = ['// Generated by gen_scanners.py from sip.grammar; do not edit.',
         '#include "%s"\n' % out_h.split('/')[-1], 'namespace Sip {', 'namespace {']
    for name, start, (names, prods, trans, action, accept) in built:
        cols = {}
        colmap = []
        for code in range(ALL_CODES):
            col = tuple(action[s][code] for s in range(len(action)))
            colmap.append(cols.setdefault(col, len(cols)))
        colvals = sorted(cols.items(), key=lambda kv: kv[1])
        nstates = len(action)
        assert nstates < 32767 and len(prods) < 32767
        c.append('const std::uint8_t %s_column[257] = {%s};' % (name, ','.join(map(str, colmap))))
        flat = []
        for s in range(nstates):
            for col, _ in colvals:
                flat.append(col[s])
        c.append('const std::int16_t %s_action[] = {%s};' % (name, ','.join(map(str, flat))))
        slots = {n: i for i, n in enumerate(names)}
        gflat = []
        for s in range(nstates):
            for n in names:
                gflat.append(trans[s].get(('n', n), -1))
        c.append('const std::int16_t %s_goto[] = {%s};' % (name, ','.join(map(str, gflat))))
        c.append('const std::int8_t %s_slot[] = {%s};' % (name, ','.join(str(slots.get(r, -1)) for r in order)))
        c.append('const std::int32_t %s_prule[] = {%s};' % (name, ','.join(str(rule_ids[p[0]]) for p in prods)))
        c.append('const std::uint8_t %s_plen[] = {%s};' % (name, ','.join(str(len(p[1])) for p in prods)))
        c.append('const std::uint8_t %s_pkids[] = {%s};' % (
            name, ','.join(str(sum(1 for s in p[1] if s[0] == 'N')) for p in prods)))
        c.append('')
    c.append('} // namespace\n')
    for name, start, (names, prods, trans, action, accept) in built:
        ncols = len(set(tuple(action[s][code] for s in range(len(action))) for code in range(ALL_CODES)))
        c.append('const scanner_tables %s_tables = {%s_column, %d, %s_action, %s_goto, %s_slot, %d, %s_prule, '
                 '%s_plen, %s_pkids, 0, %d, %d};' % (name, name, ncols, name, name, name, len(names), name, name,
                                                    name, accept, len(action)))
        print('%s: %d states, %d columns, %d productions' % (name, len(action), ncols, len(prods)), file=sys.stderr)
    c.append('\n} // namespace Sip')
    open(out_h, 'w').write('\n'.join(h) + '\n')
    open(out_cpp, 'w').write('\n'.join(c) + '\n')


if __name__ == '__main__':
    main()
