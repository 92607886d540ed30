#!/usr/bin/env python3
"""The Oracle provider's includes run one way only: host access (host) includes none of
the other folders; ASM management (asm) and the RMAN driver (rman) include host; backup
and restore include asm, rman and host. Fails, listing them, on every include against
that (tests and rig tests count as their folder's code) and on every source or header of
the provider outside its five folders.

  check_layers.py [TOP]    TOP: the top of the checkout (default: this file's)
  check_layers.py --self-test
"""

import os
import re
import sys
import tempfile

FOLDERS = ("host", "asm", "rman", "backup", "restore")
ALLOWED = {
    "host": set(),
    "asm": {"host"},
    "rman": {"host"},
    "backup": {"host", "asm", "rman"},
    "restore": {"host", "asm", "rman"},
}
SOURCE = (".cpp", ".h", ".cc", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def problems(top):
    """Each fault as one line: file:line and what is wrong."""
    base = os.path.join(top, "providers", "oracle")
    found = []
    names = {}
    for folder in FOLDERS:
        for root, _, files in os.walk(os.path.join(base, folder)):
            for name in files:
                if name.endswith(SOURCE):
                    names.setdefault(name, set()).add(folder)
    for root, dirs, files in os.walk(base):
        dirs.sort()
        rel = os.path.relpath(root, base)
        folder = rel.split(os.sep)[0]
        if folder == "scripts":
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(root, name)
            shown = os.path.relpath(path, top)
            if folder not in FOLDERS:
                found.append("%s: outside the folders %s" % (shown, ", ".join(FOLDERS)))
                continue
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.startswith("providers/oracle/"):
                        parts = target.split("/")
                        to = parts[2] if len(parts) > 3 else None
                        if to not in FOLDERS:
                            found.append("%s:%d: includes %s, outside the folders" % (shown, number, target))
                            continue
                    elif "/" not in target and target in names and folder not in names[target]:
                        to = sorted(names[target])[0]
                    else:
                        continue
                    if to != folder and to not in ALLOWED[folder]:
                        found.append("%s:%d: %s includes %s (%s)" % (shown, number, folder, target, to))
    return found


def self_test():
    """The check finds every kind of fault in a tree made for it, and only those."""
    tree = {
        "host/A.h": '#include "providers/oracle/backup/B.h"\n',
        "host/tests/a_test.cpp": '#include "providers/oracle/restore/R.h"\n#include "providers/oracle/host/A.h"\n',
        "asm/C.cpp": '#include "providers/oracle/rman/D.h"\n#include "providers/oracle/host/A.h"\n',
        "rman/D.h": '#include "providers/oracle/asm/C.h"\n',
        "restore/R.h": '#include "providers/oracle/backup/B.h"\n#include "providers/oracle/rman/D.h"\n',
        "backup/B.h": '#  include "providers/oracle/restore/R.h"\n#include "providers/oracle/asm/C.h"\n',
        "backup/rigtests/b_test.cpp": '#include "providers/oracle/OracleUtil.h"\n',
        "backup/G.cpp": '#include "B.h"\n#include "A.h"\n#include "R.h"\n',
        "Stray.cpp": "",
        "tests/old_test.cpp": "",
        "scripts/sql/x.sql": "",
    }
    want = [
        "Stray.cpp: outside",
        "tests/old_test.cpp: outside",
        "asm/C.cpp:1: asm includes providers/oracle/rman/D.h",
        "backup/B.h:1: backup includes providers/oracle/restore/R.h",
        "backup/G.cpp:3: backup includes R.h",
        "backup/rigtests/b_test.cpp:1: includes providers/oracle/OracleUtil.h, outside",
        "host/A.h:1: host includes providers/oracle/backup/B.h",
        "host/tests/a_test.cpp:1: host includes providers/oracle/restore/R.h",
        "restore/R.h:1: restore includes providers/oracle/backup/B.h",
        "rman/D.h:1: rman includes providers/oracle/asm/C.h",
    ]
    with tempfile.TemporaryDirectory() as top:
        for rel, text in tree.items():
            path = os.path.join(top, "providers", "oracle", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        got = [line.replace("providers/oracle/", "", 1) for line in problems(top)]
    missing = [w for w in want if not any(g.startswith(w) for g in got)]
    extra = [g for g in got if not any(g.startswith(w) for w in want)]
    for w in missing:
        print("check_layers.py --self-test: not found: " + w, file=sys.stderr)
    for g in extra:
        print("check_layers.py --self-test: found wrongly: " + g, file=sys.stderr)
    return 1 if missing or extra else 0


def main(argv):
    if argv[1:] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print("check_layers.py: one argument at most (usage: check_layers.py [TOP] | --self-test)", file=sys.stderr)
        return 2
    top = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if not os.path.isdir(os.path.join(top, "providers", "oracle", "host")):
        print("check_layers.py: no providers/oracle/host below %s" % top, file=sys.stderr)
        return 2
    found = problems(top)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
