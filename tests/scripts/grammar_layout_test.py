#!/usr/bin/env python3
# Checks that a renumbered parser (scripts/grammar-layout) is the generated one under new numbers:
# walking both automata from the start state, every state pairs with exactly one state of the
# other, and each pair has the same lexer mode, the same primary state and, for every symbol, the
# same actions (shifts leading to paired states) or the same goto (to a paired state). A wrong
# number anywhere in the tables breaks a pair or a bijection.
# Usage: grammar_layout_test.py ORIGINAL_PARSER_C LAID_OUT_PARSER_C [ORDER_FILE SCRIPT]
# With ORDER_FILE and SCRIPT it also lays the original out itself with a shuffled order and checks
# that copy, so the script is tried on more than the one order the build uses.
import random
import re
import subprocess
import sys
import tempfile


class Parser:
    def __init__(self, path):
        text = open(path).read()
        self.path = path
        self.states = int(re.search(r"#define STATE_COUNT (\d+)", text).group(1))
        self.large = int(re.search(r"#define LARGE_STATE_COUNT (\d+)", text).group(1))
        self.tokens = int(re.search(r"#define TOKEN_COUNT (\d+)", text).group(1))
        self.symbols = {}  # name -> number, from the enum of symbol identifiers
        enum = re.search(r"enum ts_symbol_identifiers \{(.*?)\};", text, re.S).group(1)
        for name, number in re.findall(r"(\w+) = (\d+),", enum):
            self.symbols[name] = int(number)
        self.symbols["ts_builtin_sym_end"] = 0
        self.lex_modes = dict(self.rows(text, "ts_lex_modes"))
        self.primary = {s: int(v) for s, v in self.rows(text, "ts_primary_state_ids")}
        self.actions = {}
        for index, count, rest in re.findall(
                r"^  \[(\d+)\] = \{\.entry = \{\.count = (\d+), \.reusable = (?:\w+)\}\},(.*)$",
                self.section(text, "ts_parse_actions"), re.M):
            self.actions[int(index)] = (int(count), rest.strip())
        self.reusable = {int(i): r for i, r in re.findall(
            r"^  \[(\d+)\] = \{\.entry = \{\.count = \d+, \.reusable = (\w+)\}\}",
            self.section(text, "ts_parse_actions"), re.M)}
        self.table = {}  # state -> {symbol: value}
        large = self.section(text, "ts_parse_table")
        for state, body in re.findall(r"^  \[STATE\((\d+)\)\] = \{\n(.*?)^  \},", large, re.S | re.M):
            self.table[int(state)] = {self.symbols[name]: int(value) for name, value in
                                      re.findall(r"\[(\w+)\] = (?:ACTIONS|STATE)\((\d+)\)", body)}
        offsets = {int(o): int(s) for s, o in re.findall(
            r"\[SMALL_STATE\((\d+)\)\] = (\d+),", self.section(text, "ts_small_parse_table_map"))}
        values = []
        for item in self.section(text, "ts_small_parse_table").split("\n", 1)[1].split(","):
            item = re.sub(r"^\s*\[\d+\] = ", "", item.strip())
            if item and item != "}":
                values.append(item)
        flat = []
        for item in values:
            m = re.fullmatch(r"(?:ACTIONS|STATE)\((\d+)\)", item)
            flat.append(int(m.group(1)) if m else int(item) if item.isdigit() else self.symbols[item])
        for offset, state in offsets.items():
            entries, at = {}, offset + 1
            for _ in range(flat[offset]):
                value, count = flat[at], flat[at + 1]
                for symbol in flat[at + 2:at + 2 + count]:
                    entries[symbol] = value
                at += 2 + count
            self.table[state] = entries
        assert len(self.table) == self.states, f"{path}: {len(self.table)} states in the tables"

    @staticmethod
    def section(text, name):
        start = re.search(rf"^static const \w+ {name}\b.*= \{{$", text, re.M).end()
        return text[start:text.index("\n};", start)]

    def rows(self, text, name):
        return [(int(s), v) for s, v in re.findall(r"^  \[(\d+)\] = (.*),$",
                                                    self.section(text, name), re.M)]

    def entry(self, state, symbol):
        """What the parser finds for (state, symbol): ("goto", state) for a non-terminal, else
        the action list as (kind, argument) pairs plus whether it is reusable."""
        value = self.table[state].get(symbol, 0)
        if symbol >= self.tokens:
            return ("goto", value) if value else None
        count, text = self.actions[value]
        found = [(kind, args) for kind, args in
                 re.findall(r"(SHIFT_REPEAT|SHIFT_EXTRA|SHIFT|REDUCE|RECOVER|ACCEPT_INPUT)"
                            r"\(([^()]*)\)", text)]
        assert len(found) == count, f"{self.path}: action {value} holds {found}, not {count}"
        return ("actions", self.reusable[value], found)


def targets(parser, state, symbol):
    """The states (state, symbol) leads to, and the entry without them."""
    found = parser.entry(state, symbol)
    if found is None:
        return None, []
    if found[0] == "goto":
        return ("goto",), [found[1]]
    shape = (found[1], tuple((kind, "" if kind in ("SHIFT", "SHIFT_REPEAT") else args)
                             for kind, args in found[2]))
    return shape, [int(args) for kind, args in found[2] if kind in ("SHIFT", "SHIFT_REPEAT")]


def check(old, new):
    assert (old.states, old.large, old.tokens) == (new.states, new.large, new.tokens)
    pair, back = {}, {}

    def walk(a, b):
        todo = [(a, b)]
        while todo:
            a, b = todo.pop()
            if pair.get(a) == b:
                continue
            if a in pair or b in back:
                raise AssertionError(f"state {a} pairs with both {pair.get(a)} and {b} (or {b} "
                                     f"with {back.get(b)} and {a})")
            pair[a], back[b] = b, a
            assert (a < old.large) == (b < new.large), f"state {a} large, {b} not, or the reverse"
            assert old.lex_modes[a] == new.lex_modes[b], f"lexer modes of {a} and {b} differ"
            for symbol in set(old.table[a]) | set(new.table[b]):
                shape, next_a = targets(old, a, symbol)
                shape2, next_b = targets(new, b, symbol)
                assert shape == shape2 and len(next_a) == len(next_b), \
                    f"state {a}/{b}, symbol {symbol}: {old.entry(a, symbol)} vs {new.entry(b, symbol)}"
                todo += zip(next_a, next_b)

    def alike(a, b):
        """Whether unreached states a and b hold the same entries under the pairing so far."""
        if (a < old.large) != (b < new.large) or old.lex_modes[a] != new.lex_modes[b]:
            return False
        for symbol in set(old.table[a]) | set(new.table[b]):
            shape, next_a = targets(old, a, symbol)
            shape2, next_b = targets(new, b, symbol)
            if shape != shape2 or any(pair.get(x, y) != y or back.get(y, x) != x
                                      for x, y in zip(next_a, next_b)):
                return False
        return True

    walk(0, 0)
    walk(1, 1)
    # The generator leaves a few states no other state leads to; each must have a twin.
    for a in range(old.states):
        if a not in pair:
            twins = [b for b in range(new.states) if b not in back and alike(a, b)]
            assert twins, f"state {a} has no twin in the laid-out parser"
            walk(a, twins[0])
    for a, b in pair.items():
        assert pair[old.primary[a]] == new.primary[b], f"primary states of {a} and {b} differ"
    return len(pair)


def main():
    original, laid_out = sys.argv[1], sys.argv[2]
    old = Parser(original)
    print(f"{laid_out}: {check(old, Parser(laid_out))} states paired")
    if len(sys.argv) > 4:
        order, script = sys.argv[3], sys.argv[4]
        states = [int(s) for s in open(order).read().split() if s.isdigit()]
        random.Random(7).shuffle(states)
        with tempfile.TemporaryDirectory() as tmp:
            with open(f"{tmp}/order.txt", "w") as f:
                f.write("\n".join(map(str, states + list(range(old.states - 1, 1, -1)))) + "\n")
            subprocess.run([sys.executable, script, original, f"{tmp}/order.txt",
                            f"{tmp}/parser.c"], check=True)
            print(f"shuffled layout: {check(old, Parser(f'{tmp}/parser.c'))} states paired")


if __name__ == "__main__":
    main()
