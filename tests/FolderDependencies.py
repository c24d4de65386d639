#!/usr/bin/env python3
"""The folders under app/ depend on each other one way only.

Every #include "X/..." in a source of app/Y/ is an edge Y -> X when X is a
folder of app/ too. These rules hold:
  - no folder but shell/ includes a header of shell/, the composition root
    that owns the services and builds the pages;
  - no two folders include each other;
  - a folder named in the layer order of app/CMakeLists.txt (its comment line
    "#   layers: a < b < ...") includes only folders below it there, and
    design/ includes platform/ alone;
  - no source outside catalogue/ writes SQL: a string literal that begins
    with a statement's keyword in capitals is taken for one.

    FolderDependencies.py <app folder>   checks that folder, exit 1 on a fault
    FolderDependencies.py --self-test    checks the checker on made-up trees
"""

import os
import re
import sys
import tempfile

COMPOSITION_ROOT = "shell"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">/]+)/[^">]*[">]')


def edges(app):
    """{(from, to): [(file, line, text)]} for every include across folders."""
    folders = {name for name in os.listdir(app) if os.path.isdir(os.path.join(app, name))}
    found = {}
    for folder in sorted(folders):
        for directory, _, files in os.walk(os.path.join(app, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, text in enumerate(source, 1):
                        match = INCLUDE.match(text)
                        if not match or match.group(1) not in folders or match.group(1) == folder:
                            continue
                        where = (os.path.relpath(path, app), number, text.strip())
                        found.setdefault((folder, match.group(1)), []).append(where)
    return found


CATALOGUE = "catalogue"
SQL = re.compile(r'(?:R"\(|")\s*(?:SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|PRAGMA|BEGIN|COMMIT|ROLLBACK|'
                 r'SAVEPOINT|RELEASE|REPLACE|WITH|VACUUM|ANALYZE|ATTACH|DETACH|REINDEX)\b(?=[ ("\\])')


def sql_outside_catalogue(app):
    """[(file, line, text)] for every line outside catalogue/ that writes SQL."""
    found = []
    for folder in sorted(os.listdir(app)):
        if folder == CATALOGUE or not os.path.isdir(os.path.join(app, folder)):
            continue
        for directory, _, files in sorted(os.walk(os.path.join(app, folder))):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, text in enumerate(source, 1):
                        if SQL.search(text):
                            found.append((os.path.relpath(path, app), number, text.strip()))
    return found


DESIGN = "design"
LAYERS = re.compile(r"^#\s+layers:\s*(.+)$")


def layers(app):
    """The layer order written in app/CMakeLists.txt, bottom first; none without one."""
    path = os.path.join(app, "CMakeLists.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as text:
        for line in text:
            match = LAYERS.match(line.strip())
            if match:
                return [name.strip() for name in match.group(1).split("<")]
    return []


def faults(app):
    """The broken rules, as lines of text; none when the folders are in order."""
    found = edges(app)
    order = layers(app)
    problems = []
    for (source, target), places in sorted(found.items()):
        upward = source in order and target in order and order.index(target) > order.index(source)
        design = source == DESIGN and target != order[0] if order else False
        if upward or design:
            problems.append(f"{source}/ includes {target}/, which is not below it:")
            problems += [f"    {path}:{line}: {text}" for path, line, text in places]
    for (source, target), places in sorted(found.items()):
        if target == COMPOSITION_ROOT:
            problems.append(f"{source}/ includes {COMPOSITION_ROOT}/, which only the composition root may be:")
            problems += [f"    {path}:{line}: {text}" for path, line, text in places]
    for (source, target), places in sorted(found.items()):
        back = found.get((target, source))
        if back is None or source > target:
            continue
        problems.append(f"{source}/ and {target}/ include each other:")
        problems += [f"    {path}:{line}: {text}" for path, line, text in places + back]
    statements = sql_outside_catalogue(app)
    if statements:
        problems.append(f"SQL is written outside {CATALOGUE}/, which alone holds the catalogue's statements:")
        problems += [f"    {path}:{line}: {text}" for path, line, text in statements]
    return problems


def check(app):
    problems = faults(app)
    for line in problems:
        print(line)
    if problems:
        return 1
    print(f"{len(edges(app))} folder dependencies under {app}, all one way and down the layers "
          f"{' < '.join(layers(app))}, none into {COMPOSITION_ROOT}/; SQL only in {CATALOGUE}/")
    return 0


def self_test():
    """The checker finds each fault in a small tree, and passes a clean one."""
    cases = [
        ("clean", {"shell/A.cpp": '#include "scan/B.h"\n', "scan/B.cpp": '#include "files/C.h"\n',
                   "files/C.h": "#pragma once\n"}, []),
        ("into the root", {"scan/B.cpp": '  #  include "shell/AppState.h"\n', "shell/AppState.h": ""},
         ["scan/ includes shell/"]),
        ("both ways", {"scan/B.cpp": '#include <previews/P.h>\n', "previews/P.cpp": '#include "scan/B.h"\n'},
         ["previews/ and scan/ include each other"]),
        ("root both ways", {"shell/A.cpp": '#include "scan/B.h"\n', "scan/B.cpp": '#include "shell/A.h"\n'},
         ["scan/ includes shell/", "scan/ and shell/ include each other"]),
        ("not a folder of app", {"scan/B.cpp": '#include "QtCore/QString"\n#include "B.h"\n'}, []),
        ("own folder", {"shell/A.cpp": '#include "shell/B.h"\n'}, []),
        ("other files", {"scan/notes.txt": '#include "shell/A.h"\n', "shell/A.h": ""}, []),
        ("layers kept", {"CMakeLists.txt": "#   layers: platform < files < scan < shell\n",
                         "scan/B.cpp": '#include "files/C.h"\n#include "design/D.h"\n',
                         "design/D.cpp": '#include "platform/P.h"\n'}, []),
        ("layer upward", {"CMakeLists.txt": "#   layers: platform < files < scan < shell\n",
                          "files/C.cpp": '#include "scan/B.h"\n', "scan/B.h": ""},
         ["files/ includes scan/"]),
        ("design reaching up", {"CMakeLists.txt": "#   layers: platform < files < scan < shell\n",
                                "design/D.cpp": '#include "files/C.h"\n', "files/C.h": ""},
         ["design/ includes files/"]),
        ("SQL outside the catalogue", {"scan/B.cpp": 'db.execute("DELETE FROM images WHERE id = ?1");\n'},
         ["SQL is written outside catalogue/"]),
        ("SQL on a later line", {"sync/S.cpp": 'auto rows = fetch(db,\n    "SELECT i.* FROM images i\\n"\n);\n'},
         ["SQL is written outside catalogue/"]),
        ("raw SQL in a header", {"sync/S.h": 'const char *q = R"(WITH t AS (SELECT 1) SELECT * FROM t)";\n'},
         ["SQL is written outside catalogue/"]),
        ("SQL in the catalogue", {"catalogue/Q.cpp": 'db.execute("PRAGMA data_version");\n'}, []),
        ("words that are not SQL", {"sync/S.cpp": 'label("Update"); send("begin"); tr("SELECTED files");\n'
                                                 'msg("Select at least two photos");\n'}, []),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as app:
            for relative, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(app, relative)), exist_ok=True)
                with open(os.path.join(app, relative), "w", encoding="utf-8") as out:
                    out.write(text)
            headings = [line.rstrip(":").split(", which")[0] for line in faults(app) if not line.startswith(" ")]
            if headings != expected:
                print(f"{name}: expected {expected}, found {headings}")
                failed += 1
    print(f"{len(cases) - failed} of {len(cases)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(self_test() if sys.argv[1] == "--self-test" else check(sys.argv[1]))
