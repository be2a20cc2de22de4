#!/usr/bin/env python3
"""Checks what a shipped Windows program's file holds besides its code.

    check_executable.py --version V --description D --max-bytes N EXE

Fails, naming each fault, unless EXE is at most N bytes; its version information's strings give
FileVersion and ProductVersion V, FileDescription D, CompanyName and ProductName "Kestrova", and its
numbers FILEVERSION and PRODUCTVERSION are V's (four, zeros added); and its embedded manifest asks
for asInvoker, longPathAware, the UTF-8 code page and Windows 10/11.
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


def version_string(data, key):
    """The value of one String of the version information (UTF-16: its key, a null, padding to a
    multiple of four bytes, the value, a null), or None."""
    needle = key.encode("utf-16-le") + b"\0\0"
    at = data.find(needle)
    if at < 0:
        return None
    at += len(needle)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le", errors="replace")


def fixed_version_faults(data, version):
    """The numbers of VS_FIXEDFILEINFO (after its signature 0xFEEF04BD and structure version):
    FILEVERSION and PRODUCTVERSION, each two 32-bit words of two 16-bit numbers."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return ["no fixed version information"]
    words = struct.unpack_from("<4I", data, at + 8)
    numbers = [word >> shift & 0xFFFF for word in words for shift in (16, 0)]
    wanted = ([int(n) for n in version.split(".")] + [0, 0, 0, 0])[:4]
    faults = []
    for name, found in (("FILEVERSION", numbers[:4]), ("PRODUCTVERSION", numbers[4:])):
        if found != wanted:
            faults.append(f"{name} is {found}, not {wanted}")
    return faults


def manifest_faults(data):
    end = data.find(b"</assembly>")
    start = data.rfind(b"<?xml", 0, max(end, 0))
    if start < 0 or end < start:
        return ["no manifest"]
    root = ElementTree.fromstring(data[start:end + len(b"</assembly>")])
    faults = []
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        faults.append(f"execution level {levels}, not asInvoker")
    systems = [e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")]
    if WINDOWS_10_AND_11 not in systems:
        faults.append(f"supported systems {systems} do not name Windows 10/11")
    settings = {"longPathAware": (SETTINGS_2016 + "longPathAware", "true"),
                "activeCodePage": (SETTINGS_2019 + "activeCodePage", "UTF-8")}
    for name, (tag, wanted) in settings.items():
        values = [(e.text or "").strip() for e in root.iter(tag)]
        if values != [wanted]:
            faults.append(f"{name} is {values}, not {wanted}")
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--max-bytes", type=int, required=True)
    parser.add_argument("exe")
    args = parser.parse_args()
    with open(args.exe, "rb") as file:
        data = file.read()
    faults = []
    if os.path.getsize(args.exe) > args.max_bytes:
        faults.append(f"{os.path.getsize(args.exe):,} bytes, more than {args.max_bytes:,}")
    wanted = {"FileVersion": args.version, "ProductVersion": args.version, "FileDescription": args.description,
              "CompanyName": "Kestrova", "ProductName": "Kestrova"}
    for key, value in wanted.items():
        found = version_string(data, key)
        if found != value:
            faults.append(f"{key} is {found!r}, not {value!r}")
    faults += fixed_version_faults(data, args.version)
    faults += manifest_faults(data)
    for fault in faults:
        print(f"{args.exe}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
