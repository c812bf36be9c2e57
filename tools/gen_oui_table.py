#!/usr/bin/env python3
"""Writes the MAC vendor table (src/gatewayinfo/oui_gen.cc) from the IEEE MA-L listing.

    python3 tools/gen_oui_table.py LISTING [-o src/gatewayinfo/oui_gen.cc] [--source LABEL]

LISTING is either the IEEE Registration Authority's CSV form (the columns Registry,
Assignment, Organization Name, ...; what the IEEE publishes as oui.csv and Debian's
ieee-data package ships as /usr/share/ieee-data/oui.csv) or the JSON form of the npm
package oui-data (an object keyed by hexadecimal assignment, each value the organisation
name followed by its address lines). Only MA-L (24-bit) assignments are kept: the longer
MA-M and MA-S keys subdivide blocks that the table names "IEEE Registration Authority".

Organisation names are shortened to display names (see short_name). The output depends on
nothing but the listing's contents, so the same listing always gives the same file byte for
byte. A summary goes to standard error so that a change of rules or of listing shows up in
the figures. Python 3, standard library only.
"""

import argparse
import collections
import csv
import hashlib
import io
import json
import os
import re
import sys
import unicodedata

# Legal-form words that say nothing about who made a device. Endings such as Co (alone),
# AG, Pty, Srl or SpA are deliberately kept: "Omron Tateisi Electronics Co" still reads as a
# name, and dropping every national form would merge unrelated companies.
_LEGAL_FORM = re.compile(
    r"(?:^|(?<=[\s.,，]))(?:inc|incorporated|ltd|limited|corp|corporation|gmbh|llc|l\.l\.c)$",
    re.IGNORECASE)
# "Co" or "Company" goes only together with a legal form after it ("Co., Ltd.", "Company
# Limited"); "Co.,Lt" is how a number of rows come truncated.
_COMPANY = re.compile(r"(?:^|(?<=[\s.,，]))(?:co|company)$", re.IGNORECASE)
_TRUNCATED_CO_LTD = re.compile(r"(?:^|(?<=[\s.,，]))co[\s.,，]*lt$", re.IGNORECASE)


def _strip_trailing_punctuation(name):
    # Closing brackets and quotes stay: "Foo (Thailand)" keeps its ")". Symbols are not
    # punctuation: "Canal +" keeps its "+".
    end = len(name)
    while end > 0:
        ch = name[end - 1]
        category = unicodedata.category(ch)
        if ch.isspace() or (category.startswith("P") and category not in ("Pe", "Pf")):
            end -= 1
        else:
            break
    return name[:end]


def _cut(name, pattern):
    """name without a match of pattern at its end, or None when there is none or nothing
    would be left."""
    match = pattern.search(name)
    if match is None:
        return None
    rest = _strip_trailing_punctuation(name[: match.start()])
    return rest or None


def _strip_legal_forms(name):
    while True:
        name = _strip_trailing_punctuation(name)
        rest = _cut(name, _LEGAL_FORM)
        if rest is not None:
            name = _cut(rest, _COMPANY) or rest
            continue
        rest = _cut(name, _TRUNCATED_CO_LTD)
        if rest is not None:
            name = rest
            continue
        return name


def _capitalise_words(name):
    # A letter opens a word at the start and after a space or one of these joiners, so
    # "TP-LINK" reads "Tp-Link". Digits and apostrophes open none: "3COM" reads "3com" and
    # "O'NEIL" "O'neil", where "3Com" or "O'Neil" would be guesses that fail for other names.
    out = []
    opens = True
    for ch in name.lower():
        out.append(ch.upper() if opens and ch.isalpha() else ch)
        opens = ch.isspace() or ch in "-/(&+.,"
    return "".join(out)


def _is_all_capitals(name):
    return name == name.upper() and name != name.lower()


def _tidy(raw):
    # A few rows carry invisible format characters (a zero-width space) at their edges.
    name = " ".join(raw.split())
    start, end = 0, len(name)
    while start < end and unicodedata.category(name[start]) == "Cf":
        start += 1
    while end > start and unicodedata.category(name[end - 1]) == "Cf":
        end -= 1
    return name[start:end].strip()


def short_name(raw):
    """The display name for an organisation name of the listing: no trailing punctuation,
    no legal-form ending, and words capitalised when the listing shouts. Never empty for a
    raw name that has anything but spaces."""
    name = _tidy(raw)
    shouting = _is_all_capitals(name)
    name = _strip_legal_forms(name) or name
    if shouting:
        name = _capitalise_words(name)
    return name


# ---------------------------------------------------------------------------------------
# Reading the listing.


def _read_csv(text):
    rows = csv.reader(io.StringIO(text, newline=""))
    header = next(rows, None)
    if header is None:
        raise ValueError("empty CSV listing")
    columns = [h.strip().lower() for h in header]
    try:
        registry = columns.index("registry")
        assignment = columns.index("assignment")
        organisation = columns.index("organization name")
    except ValueError:
        raise ValueError("CSV header lacks Registry, Assignment or Organization Name: %r" % header)
    for row_number, row in enumerate(rows, start=2):
        if not row:
            continue
        if len(row) <= max(registry, assignment, organisation):
            raise ValueError("row %d: too few columns" % row_number)
        if row[registry].strip() != "MA-L":
            continue
        yield row[assignment], row[organisation], "row %d" % row_number


def _read_json(text):
    listing = json.loads(text, object_pairs_hook=list)
    if not isinstance(listing, list):
        raise ValueError("JSON listing is not an object")
    for key, value in listing:
        if len(key) != 6:
            continue  # MA-M and MA-S subdivisions
        if not isinstance(value, str):
            raise ValueError("key %s: value is not a string" % key)
        yield key, value.split("\n", 1)[0], "key %s" % key


def read_listing(text, warn):
    """Maps each OUI (6 lower-case hex digits) to its raw organisation name.

    The IEEE listing has a few assignments more than once (re-registrations); the last row
    wins, as it does in the JSON form built from it."""
    reader = _read_json if text.lstrip().startswith("{") else _read_csv
    entries = {}
    for key, name, where in reader(text):
        key = key.strip().lower()
        if not re.fullmatch(r"[0-9a-f]{6}", key):
            raise ValueError("%s: assignment %r is not 6 hexadecimal digits" % (where, key))
        name = _tidy(name)
        if not name:
            warn("%s: assignment %s has no organisation name; skipped" % (where, key))
            continue
        if key in entries and entries[key] != name:
            warn("%s: assignment %s repeated (%r, then %r); the later row wins"
                 % (where, key, entries[key], name))
        entries[key] = name
    if not entries:
        raise ValueError("listing holds no MA-L assignment")
    return entries


# ---------------------------------------------------------------------------------------
# Writing the table.


def _cxx_string(text):
    # Octal escapes always take three digits, so the character after one can never be
    # read as part of it.
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in "\\\"?" or byte < 0x20 or byte >= 0x7F:
            out.append("\\%03o" % byte)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _wrap(items, indent="    ", width=100):
    lines, line = [], indent
    for item in items:
        piece = item + ","
        if len(line) + len(piece) + 1 > width and line.strip():
            lines.append(line.rstrip())
            line = indent
        line += piece + " "
    if line.strip():
        lines.append(line.rstrip())
    return "\n".join(lines)


def render(table, source_name, source_digest):
    """C++ source for table, a dict OUI → display name."""
    keys = sorted(table)
    names = sorted(set(table.values()))
    name_index = {name: i for i, name in enumerate(names)}
    if len(names) > 0xFFFF:
        raise ValueError("%d distinct names do not fit 16-bit indices" % len(names))

    block_start = [0] * 257
    for key in keys:
        block_start[int(key[:2], 16) + 1] += 1
    for i in range(256):
        block_start[i + 1] += block_start[i]

    offsets, pool_lines, offset = [], [], 0
    for name in names:
        offsets.append(offset)
        offset += len(name.encode("utf-8"))
        pool_lines.append("    " + _cxx_string(name))
    offsets.append(offset)

    return """\
// clang-format off
// Generated by tools/gen_oui_table.py; do not edit. README.md ("Regenerating the MAC vendor
// table") says how to regenerate it.
// Listing: {source}
// Listing sha256: {digest}
// Entries: {count}; distinct names: {name_count}.
#include "gatewayinfo/internal/oui_table.h"

#include <cstdint>

namespace corvane::gatewayinfo::internal {{
namespace {{

// Entries whose OUI starts with byte b are kBlockStart[b] up to kBlockStart[b + 1].
constexpr uint32_t kBlockStart[257] = {{
{block_start}
}};

// The low two bytes of each OUI, ascending within each block.
constexpr uint16_t kLow[{count}] = {{
{low}
}};

// Index into the name pool for each entry.
constexpr uint16_t kName[{count}] = {{
{name}
}};

// Name i is kPool[kNameStart[i]] up to kPool[kNameStart[i + 1]].
constexpr uint32_t kNameStart[{name_count_plus_one}] = {{
{name_start}
}};

constexpr char kPool[] =
{pool};

}}  // namespace

constinit const OuiTable kOuiTable{{
    kBlockStart, kLow, kName, kNameStart, kPool, {count}, {name_count},
}};

}}  // namespace corvane::gatewayinfo::internal
""".format(
        source=source_name,
        digest=source_digest,
        block_start=_wrap(str(v) for v in block_start),
        count=len(keys),
        low=_wrap("0x%04x" % int(k[2:], 16) for k in keys),
        name=_wrap(str(name_index[table[k]]) for k in keys),
        name_count_plus_one=len(names) + 1,
        name_start=_wrap(str(v) for v in offsets),
        pool="\n".join(pool_lines),
        name_count=len(names),
    )


def summary(table):
    counts = collections.Counter(table.values())
    lower = [n for n in counts if n == n.lower() and n != n.upper()]
    lines = [
        "entries:                   %d" % len(table),
        "distinct names:            %d" % len(counts),
        "wholly lower-case names:   %d" % len(lower),
        "top names:",
    ]
    for name, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:12]:
        lines.append("  %6d  %s" % (count, name))
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("listing", help="IEEE MA-L listing: oui.csv, or oui-data's index.json")
    parser.add_argument("-o", "--output", help="where to write the C++ source (default: stdout)")
    parser.add_argument("--source", help="how the generated file names the listing "
                        "(default: the listing's file name)")
    args = parser.parse_args(argv)

    with open(args.listing, "rb") as f:
        data = f.read()
    text = data.decode("utf-8-sig")

    def warn(message):
        print("gen_oui_table: " + message, file=sys.stderr)

    raw = read_listing(text, warn)
    table = {key: short_name(name) for key, name in raw.items()}
    label = args.source or os.path.basename(args.listing)
    source = render(table, label, hashlib.sha256(data).hexdigest())
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="\n") as f:
            f.write(source)
    else:
        sys.stdout.write(source)
    print(summary(table), file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ValueError, UnicodeDecodeError) as err:
        print("gen_oui_table: %s" % err, file=sys.stderr)
        sys.exit(1)
