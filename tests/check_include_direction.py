#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder that its own folder's library
does not link, directly or through another, or when the folders' libraries link in a circle:
either would let two folders grow into one again.

Usage: check_include_direction.py SRC_DIR"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
library_of = {}  # folder -> its library
links = {}       # folder -> the lumaro libraries its library links
for cmake in src.glob("*/CMakeLists.txt"):
    folder = cmake.parent.name
    text = cmake.read_text()
    names = re.findall(r"add_library\((lumaro_\w+)", text)
    if len(names) != 1:
        sys.exit(f"{cmake}: {len(names)} libraries, where each folder is one")
    library_of[folder] = names[0]
    linked = set()
    for args in re.findall(r"target_link_libraries\(\s*" + names[0] + r"\b([^)]*)\)", text):
        linked.update(re.findall(r"\blumaro_\w+", args))
    links[folder] = linked
folder_of = {library: folder for folder, library in library_of.items()}

def reach(folder, path=()):
    if folder in path:
        sys.exit("libraries linked in a circle: " + " -> ".join(path + (folder,)))
    found = {folder}
    for library in links[folder]:
        if library in folder_of:
            found |= reach(folder_of[library], path + (folder,))
    return found

faults = []
for folder in sorted(library_of):
    allowed = reach(folder)
    for source in sorted((src / folder).glob("*.[ch]*")):
        for number, line in enumerate(source.read_text().splitlines(), 1):
            match = re.match(r'\s*#\s*include\s+"(\w+)/', line)
            if match and match.group(1) in library_of and match.group(1) not in allowed:
                faults.append(f"{source.relative_to(src)}:{number}: includes {match.group(1)}/, "
                              f"which {library_of[folder]} does not link")
print(f"{len(library_of)} folders, each one library")
print("\n".join(faults))
sys.exit(1 if faults else 0)
