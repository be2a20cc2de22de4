#!/usr/bin/env python3
"""Draws the import graph of the shipped code from a build's dependency records, and checks its
arrows: a library includes only the libraries beside it below, never one above it nor another's
private insides; the program reaches the updater through updater.hpp only; the release tool
reaches neither the transport nor Asio.

    python3 scripts/import-graph.py BUILD_DIR        # prints the arrows; exits 1 on a wrong one
"""
import os
import re
import subprocess
import sys

# Who may include whom: every arrow of the house. Tests, benchmarks and fuzz targets are not drawn.
ALLOWED = {
    'error': set(),
    'text': {'error'},
    'platform': {'error'},
    'runtime': {'platform', 'error'},
    'cli': {'text', 'error'},
    'telecom_sip_engine': {'error'},
    'release_format': {'text', 'error'},
    'patch_codec': {'platform', 'error'},
    'system_crypto': {'release_format', 'platform', 'error'},
    'transport': {'release_format', 'system_crypto', 'platform', 'text', 'error'},
    'self_update': {'transport', 'patch_codec', 'release_format', 'runtime', 'platform', 'text', 'error'},
    'apps/kestrova_voicebot': {'self_update', 'runtime', 'platform', 'cli', 'telecom_sip_engine', 'text', 'error'},
    'tools/kestrova_release': {'release_format', 'system_crypto', 'patch_codec', 'cli', 'platform', 'text', 'error'},
}
# The one header of a library that another may include, where it has more than one.
DOORS = {'self_update': {'libs/self_update/include/kestrova/self_update/updater.hpp'}}
NO_ASIO = {'tools/kestrova_release', 'release_format', 'system_crypto', 'patch_codec', 'text', 'error', 'cli'}


def owner(path):
    """The library a file of the source tree belongs to, and whether it is a private inside."""
    for prefix in ('apps/kestrova_voicebot', 'tools/kestrova_release'):
        if path.startswith(prefix + '/src/'):
            return prefix, True
    # The engines keep their headers beside their sources, in src/telecom_bot/: all of them public.
    if path.startswith('libs/telecom_sip_engine/src/telecom_bot/') and path.endswith('.hpp'):
        return 'telecom_sip_engine', False
    m = re.match(r'libs/([^/]+)/(include|src)/', path)
    if m:
        return m.group(1), m.group(2) == 'src'
    return None, False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
    out = subprocess.run(['ninja', '-C', build, '-t', 'deps'], capture_output=True, text=True, check=True).stdout
    arrows, wrong = set(), []
    for block in out.split('\n\n'):
        lines = [l.strip() for l in block.strip().splitlines()]
        if len(lines) < 2:
            continue
        files = [os.path.relpath(os.path.realpath(os.path.join(build, l) if not os.path.isabs(l) else l), root)
                 for l in lines[1:]]
        source = files[0]
        library, _ = owner(source)
        if library not in ALLOWED or '/tests/' in source or '/bench/' in source:
            continue
        for header in files[1:]:
            if 'asio' in header.split('/') or header.endswith('/asio.hpp'):
                if library in NO_ASIO:
                    wrong.append(f'{source}: {library} includes Asio ({header})')
                continue
            used, private = owner(header)
            if used is None or used == library:
                continue
            arrows.add((library, used))
            if used not in ALLOWED[library]:
                wrong.append(f'{source}: {library} may not include {used} ({header})')
            elif private:
                wrong.append(f'{source}: {header} is private to {used}')
            elif used in DOORS and header not in DOORS[used]:
                wrong.append(f'{source}: {used} is entered through {", ".join(sorted(DOORS[used]))}, not {header}')
    for library, used in sorted(arrows):
        print(f'{library} -> {used}')
    for line in wrong:
        print('wrong arrow: ' + line, file=sys.stderr)
    return 1 if wrong or not arrows else 0


if __name__ == '__main__':
    sys.exit(main())
