#!/usr/bin/env python3
"""Fails when the library or its documentation reaches for the earlier names.

The earlier names live on in compat/include/ (and as aliases beside today's
names) so that old code keeps compiling; nothing else should lean on them:

- no header of the library outside compat/ (include/ and internal/ of every
  folder) may include a header of compat/include/, or a program would get
  the earlier names without linking tavik::compat;
- no C++ example of README.md or docs/*.md may use an earlier name or the
  core's logger, docs/earlier-names.md excepted, where they are listed
  (docs/writing-a-sink.md may show a plain common::ILogSink being wrapped);
- no other text of those pages may name an earlier name; the core's
  MultiSinkLogger and ILogSink are named where they matter.

Prints "file:line: what" for each offence and exits 1 when there is one.

usage: check_names.py SOURCE-DIR
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from extract_examples import blocks  # noqa: E402  (the same fences)

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')

# The earlier names, which neither an example nor the text around it may
# use: each pattern, and what to use instead.
EARLIER = [
    (r"\bsinks::\w", "tavik::sinks::X is an earlier name: use tavik::X"),
    (r"\bnamespace\s+(?:tavik\s*::\s*)?sinks\b",
     "tavik::sinks is the earlier namespace: use tavik::X"),
    (r"\bformat::\w", "tavik::format::X is an earlier name: use tavik::X"),
    (r"\bnamespace\s+(?:tavik\s*::\s*)?format\b",
     "tavik::format is the earlier namespace: use tavik::X"),
    (r"\bAsyncLogger\w*",
     "AsyncLogger: use tavik::Logger with LoggerOptions{.async = true}"),
    (r"\bRecordLogger\b", "RecordLogger: use a tavik::Logger"),
    (r"\bIRecordSink\b", "IRecordSink: derive from tavik::Sink"),
    (r"\bIFlushableSink\b", "IFlushableSink: use tavik::Sink"),
]
# What an example may not use either, though it is not an earlier name: the
# core's logger and sink interface, which the documentation does not teach.
CORE = {
    "MultiSinkLogger": (r"\bMultiSinkLogger\b|tavik/common/multi_sink_logger\.h",
                        "the core's MultiSinkLogger: use a tavik::Logger"),
    "ILogSink": (r"\bILogSink\b", "the core's ILogSink: derive from tavik::Sink"),
}
# Pages whose examples may use some of CORE.
CORE_ALLOWED = {"writing-a-sink.md": {"ILogSink"}}
# The one page where earlier names belong.
LIST_PAGE = "earlier-names.md"


def compat_headers(root):
    """The paths a program includes compat's headers by ("tavik/sinks/record.h")."""
    base = root / "compat" / "include"
    return {path.relative_to(base).as_posix() for path in base.rglob("*.h")}


def library_headers(root):
    """Every header of the library outside compat/."""
    for folder in sorted(root.iterdir()):
        if not folder.is_dir() or folder.name == "compat":
            continue
        for part in ("include", "internal"):
            yield from sorted((folder / part).rglob("*.h"))


def check_headers(root, compat, report):
    """Returns how many headers it read."""
    compat_dir = (root / "compat" / "include").resolve()
    count = 0
    for header in library_headers(root):
        count += 1
        lines = header.read_text(encoding="utf-8").split("\n")
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            beside = (header.parent / included).resolve()
            if included in compat or compat_dir in beside.parents:
                report(header, number,
                       f"includes {included}, a header of the earlier names "
                       "(compat/include/)")
    return count


def page_rules(page, compat):
    """The patterns an example of this page may not use."""
    rules = [(re.compile(pattern), message) for pattern, message in EARLIER]
    allowed = CORE_ALLOWED.get(page.name, set())
    rules += [(re.compile(pattern), message)
              for name, (pattern, message) in CORE.items() if name not in allowed]
    for header in sorted(compat):
        rules.append((re.compile(re.escape(header)),
                      f"{header} is a header of the earlier names"))
    return rules


def prose_rules(compat):
    """The patterns no text outside the examples may use."""
    rules = [(re.compile(pattern), message) for pattern, message in EARLIER]
    for header in sorted(compat):
        rules.append((re.compile(re.escape(header)),
                      f"{header} is a header of the earlier names"))
    return rules


def check_pages(pages, compat, report):
    """Returns how many C++ examples it read."""
    prose = prose_rules(compat)
    examples = 0
    for page in pages:
        if page.name == LIST_PAGE:
            continue
        text = page.read_text(encoding="utf-8")
        rules = page_rules(page, compat)
        in_examples = set()
        for lang, _info, start, body in blocks(text):
            lines = body.split("\n")[:-1]
            block_lines = range(start, start + len(lines) + 2)
            if lang != "cpp":
                continue
            examples += 1
            in_examples.update(block_lines)
            for offset, line in enumerate(lines, 1):
                for rule, message in rules:
                    if rule.search(line):
                        report(page, start + offset, f"in an example: {message}")
        for number, line in enumerate(text.split("\n"), 1):
            if number in in_examples:
                continue
            for rule, message in prose:
                if rule.search(line):
                    report(page, number, message)
    return examples


def check(root):
    """Every offence under the source tree `root`, as "file:line: what"."""
    offences = []

    def report(path, line, message):
        try:
            shown = path.relative_to(root)
        except ValueError:
            shown = path
        offences.append(f"{shown}:{line}: {message}")

    # A check that finds nothing to read passes for nothing: each part must
    # have found what it looks at.
    compat = compat_headers(root)
    if not compat:
        offences.append(f"{root}: no header in compat/include/")
        return offences
    if check_headers(root, compat, report) == 0:
        offences.append(f"{root}: no header of the library found")
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    if check_pages([page for page in pages if page.exists()], compat, report) == 0:
        offences.append(f"{root}: no C++ example found in README.md or docs/")
    return offences


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    offences = check(pathlib.Path(sys.argv[1]).resolve())
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} use(s) of the earlier names; see docs/{LIST_PAGE}",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
