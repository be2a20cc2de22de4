#!/usr/bin/env python3
"""Lists the DLLs a 64-bit Windows executable imports: those the loader maps at start-up (the
import directory) and those it loads on first use (delay imports).

    windows-imports.py [--functions] EXE
    windows-imports.py --expect DLL[,DLL...] EXE

With --expect, fails unless the start-up imports are exactly those DLLs (case does not matter),
and prints what differs.

objdump -p does not list delay imports, and GNU ld 2.40 leaves the delay-import entry of the data
directory empty, so the descriptors are found here: through that entry when a linker fills it,
otherwise by looking for them in the image's sections (32 bytes each: attributes 1, then the RVAs
of the DLL's name, its module handle, its address table and its name table).
"""
import argparse
import struct
import sys


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ (64-bit) image")
        self.directories = optional + 112
        self.sections = []
        for i in range(sections):
            header = optional + optional_size + 40 * i
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data, header + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw, raw_size))

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def offset(self, rva):
        for address, size, raw, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw + rva - address
        return None

    def string(self, rva):
        at = self.offset(rva)
        if at is None:
            return None
        end = self.data.find(b"\0", at, at + 256)
        return self.data[at:end].decode("ascii", "replace") if end > at else None

    def names(self, table_rva):
        """Function names of a 64-bit import name table (ordinals as #N)."""
        names, at = [], self.offset(table_rva)
        while at is not None and at + 8 <= len(self.data):
            entry = struct.unpack_from("<Q", self.data, at)[0]
            if not entry:
                break
            names.append(f"#{entry & 0xFFFF}" if entry >> 63 else (self.string((entry & 0x7FFFFFFF) + 2) or "?"))
            at += 8
        return names


def normal_imports(image):
    rva, _ = image.directory(1)
    found, at = [], image.offset(rva) if rva else None
    while at is not None:
        name_table, _, _, name, address_table = struct.unpack_from("<IIIII", image.data, at)
        if not name and not address_table:
            break
        found.append((image.string(name), image.names(name_table or address_table)))
        at += 20
    return found


def is_delay_descriptor(image, at):
    attributes, name, module, address_table, name_table = struct.unpack_from("<IIIII", image.data, at)
    if attributes != 1 or 0 in (name, module, address_table, name_table):
        return False
    dll = image.string(name)
    return bool(dll) and dll.lower().endswith(".dll") and image.offset(name_table) is not None


def delay_imports(image):
    rva, size = image.directory(13)
    starts = []
    if rva:
        at = image.offset(rva)
        while at is not None and struct.unpack_from("<I", image.data, at + 4)[0]:
            starts.append(at)
            at += 32
    else:
        for address, _, raw, raw_size in image.sections:
            for at in range(raw, raw + raw_size - 32, 4):
                if image.data[at] == 1 and is_delay_descriptor(image, at):
                    starts.append(at)
    found = []
    for at in starts:
        _, name, _, _, name_table = struct.unpack_from("<IIIII", image.data, at)
        found.append((image.string(name), image.names(name_table)))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--functions", action="store_true", help="list the functions of each DLL too")
    parser.add_argument("--expect", help="comma-separated DLLs that must be exactly the start-up imports")
    parser.add_argument("exe")
    args = parser.parse_args()
    try:
        image = Image(open(args.exe, "rb").read())
    except (OSError, ValueError, struct.error) as error:
        sys.exit(f"{args.exe}: {error}")
    normal, delayed = normal_imports(image), delay_imports(image)
    for kind, imports in (("start-up", normal), ("delayed", delayed)):
        for dll, functions in imports:
            print(f"{kind:8} {dll} ({len(functions)} functions)" + (": " + " ".join(functions) if args.functions else ""))
    if args.expect is not None:
        expected = {dll.strip().lower() for dll in args.expect.split(",") if dll.strip()}
        actual = {dll.lower() for dll, _ in normal}
        if actual != expected:
            extra, missing = sorted(actual - expected), sorted(expected - actual)
            sys.exit(f"{args.exe}: start-up imports differ from {', '.join(sorted(expected))}:"
                     + (f" also {', '.join(extra)}" if extra else "") + (f" without {', '.join(missing)}" if missing else ""))


if __name__ == "__main__":
    main()
