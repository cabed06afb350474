#!/usr/bin/env python3
"""Writes each C++ code block of the given Markdown files to its own source
file, so that the build compiles every example the documentation shows.

A block fenced ```cpp is a whole program: it is compiled and run, and must
exit with status 0. A block fenced ```cpp compile is compiled only (it needs
a collector, or it crashes on purpose). A block whose fence also says posix
(```cpp posix, ```cpp posix compile) uses what Windows lacks (SIGHUP, say)
and is left out of a Windows build. Any other C++ in the documentation
is a mistake: a block fenced ```c++ or ```cc is refused, so that no example
escapes the build.

usage: extract_examples.py OUT-DIR FILE.md...
Prints one line per block, "name:run" or "name:compile", with ":posix" after
it for a POSIX-only block, to standard output.
"""
import pathlib
import re
import sys

FENCE = re.compile(r"^[ \t]*```(\S*)[ \t]*(.*)$")


def blocks(text):
    lines = text.split("\n")
    inside = None
    body = []
    start = 0
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if inside is None:
            if match:
                indent = len(line) - len(line.lstrip())
            if match and match.group(1):
                inside = (match.group(1), match.group(2).strip())
                body = []
                start = number
            elif match:
                inside = ("", "")
                body = []
                start = number
        elif line.lstrip().startswith("```"):
            yield inside[0], inside[1], start, "\n".join(body) + "\n"
            inside = None
        else:
            body.append(line[indent:] if line[:indent].isspace() else line)
    if inside is not None:
        sys.exit(f"a code block from line {start} is never closed")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    wanted = set()
    for name in sys.argv[2:]:
        page = pathlib.Path(name)
        stem = re.sub(r"[^A-Za-z0-9]+", "_", page.stem).strip("_").lower()
        for lang, info, line, body in blocks(page.read_text(encoding="utf-8")):
            if lang in ("c++", "cc", "cxx", "C++"):
                sys.exit(f"{page}:{line}: fence C++ as ```cpp")
            if lang != "cpp":
                continue
            options = info.split()
            if any(option not in ("compile", "posix") for option in options):
                sys.exit(f"{page}:{line}: unknown ```cpp option '{info}'")
            if "int main(" not in body:
                sys.exit(f"{page}:{line}: a ```cpp block must be a whole "
                         "program, with main()")
            target = f"doc_{stem}_{line}"
            source = out / f"{target}.cpp"
            text = f"// {page.name}, line {line}\n#line {line + 1} \"{page.name}\"\n{body}"
            # Rewrite only what changed, so that an edit to one page
            # rebuilds only its examples.
            if not source.exists() or source.read_text(encoding="utf-8") != text:
                source.write_text(text, encoding="utf-8")
            wanted.add(source.name)
            mode = "compile" if "compile" in options else "run"
            print(f"{target}:{mode}" + (":posix" if "posix" in options else ""))
    for stale in out.glob("doc_*.cpp"):
        if stale.name not in wanted:
            stale.unlink()


if __name__ == "__main__":
    main()
