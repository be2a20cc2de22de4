#!/usr/bin/env python3
"""Makes a delay-import library for one system DLL from mingw-w64's own import library.

    delay_import_library.py --tools PREFIX IMPORT_LIBRARY OUTPUT

PREFIX is the cross tools' prefix (x86_64-w64-mingw32-). The output archive has the import
library's file name, so that a -L folder holding it shadows the import library for every -lNAME
of a link (the libraries' own link interfaces and the compiler's defaults included).

mingw-w64 ships neither .def files nor a delay-import library for these DLLs, so the export list
is read from the import library: a symbol __imp_X with a code thunk X beside it is a function,
one without a thunk is data. Data cannot be reached through a delay-load thunk and is left out: a
program that uses it fails to link with "undefined reference to __imp_X", which names it. Some
import libraries also carry real code (libws2_32.a: the Wspiapi* and gai_strerror* fallbacks,
the in6addr_* helpers); those objects are copied in unchanged, otherwise the link would take them
from the normal import library and import the DLL at start-up after all.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(*command, cwd=None):
    return subprocess.run(command, cwd=cwd, check=True, capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("import_library")
    parser.add_argument("output")
    args = parser.parse_args()
    tools = args.tools
    library = os.path.abspath(args.import_library)

    dll = run(tools + "dlltool", "-I", library).splitlines()[0].strip()

    # nm -A: "archive:member:value type name"; undefined symbols have no value.
    members = {}  # member -> list of (type, name)
    for line in run(tools + "nm", "-A", library).splitlines():
        match = re.match(r"^.*?\.a:([^:]+):\s*[0-9a-fA-F]*\s+(\S)\s+(\S+)$", line)
        if match:
            members.setdefault(match.group(1), []).append((match.group(2), match.group(3)))

    imports, thunks, code_members = set(), set(), []
    for member, symbols in members.items():
        # Import machinery lives in .idata sections (nm types i and I); anything else is code.
        if any(kind in "iI" for kind, _ in symbols):
            for kind, name in symbols:
                if kind == "I" and name.startswith("__imp_"):
                    imports.add(name[len("__imp_"):])
                elif kind == "T":
                    thunks.add(name)
        elif any(kind not in "Uu" for kind, _ in symbols):
            code_members.append(member)

    functions = sorted(name for name in imports if name in thunks)
    if not functions:
        sys.exit(f"{library}: no functions found")

    work = tempfile.mkdtemp(prefix="delay-import-")
    try:
        definition = os.path.join(work, "exports.def")
        with open(definition, "w") as out:
            out.write(f'LIBRARY "{dll}"\nEXPORTS\n')
            out.writelines(name + "\n" for name in functions)
        archive = os.path.join(work, "delay.a")
        # dlltool writes its temporary objects into the current folder.
        run(tools + "dlltool", "-d", definition, "-D", dll, "-y", archive, cwd=work)
        if code_members:
            run(tools + "ar", "x", library, *code_members, cwd=work)
            run(tools + "ar", "rcs", archive, *code_members, cwd=work)
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        shutil.move(archive, args.output)
    finally:
        shutil.rmtree(work)
    print(f"{os.path.basename(args.output)}: {dll}, {len(functions)} functions delayed, "
          f"{len(imports) - len(functions)} data exports left out, {len(code_members)} code objects")


if __name__ == "__main__":
    main()
