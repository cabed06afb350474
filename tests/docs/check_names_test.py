#!/usr/bin/env python3
"""check_names.py against small source trees, each with one file planted:
what it must report (file and line), and what it must let pass."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_names  # noqa: E402

FENCE = "```"


def example(*lines):
    return "\n".join([FENCE + "cpp", *lines, "int main() {}", FENCE, ""])


# Every tree has these: compat's headers, a header of the library beside
# one of them in name, and a README with a clean example.
BASE = {
    "compat/include/tavik/sinks/record.h": "",
    "compat/include/tavik/sinks/context.h": "",
    "compat/include/tavik/format/async_logger.h": "",
    "sinks/include/tavik/sinks/file_sink.h": '#include "tavik/record/record.h"\n',
    "README.md": "# tavik\n\n" + example("#include <tavik/tavik.h>"),
}

# (what is planted, file, text, the lines it must be reported at)
CASES = [
    ("a header includes compat's by its path", "logger/include/tavik/logger/a.h",
     '#pragma once\n#include "tavik/sinks/record.h"\n', [2]),
    ("a header includes compat's with <>", "format/include/tavik/format/b.h",
     "#include <tavik/format/async_logger.h>\n", [1]),
    ("a header includes compat's by a relative path", "backend/internal/tavik/backend/c.h",
     '#include "../../../../compat/include/tavik/sinks/context.h"\n', [1]),
    ("a header includes the library's own header of that folder",
     "config/include/tavik/config/d.h",
     '#include "tavik/sinks/file_sink.h"\n// not tavik/sinks/record.h\n', []),
    ("an example names the earlier namespace", "docs/sinks.md",
     "Text.\n\n" + example("auto f = tavik::sinks::FileSink(\"a\");"), [4]),
    ("an example uses the earlier namespace", "docs/sinks.md",
     example("using namespace tavik::sinks;"), [2]),
    ("an example calls the front-end by its earlier name", "docs/calls.md",
     example("void f() { tavik::format::info(log, \"x\"); }"), [2]),
    ("an example makes an AsyncLogger", "docs/async.md",
     example("tavik::AsyncLoggerOptions options;"), [2]),
    ("an example includes a compat header", "docs/fields.md",
     example("#include <tavik/sinks/context.h>"), [2]),
    ("an example uses the core's logger", "docs/fork.md",
     example("tavik::common::MultiSinkLogger logger({});"), [2]),
    ("an example derives from ILogSink", "docs/sinks.md",
     example("struct S : tavik::common::ILogSink {};"), [2]),
    ("writing-a-sink.md shows a plain ILogSink", "docs/writing-a-sink.md",
     example("struct S : tavik::common::ILogSink {};"), []),
    ("an example of today's names", "docs/fine.md",
     example("#include <tavik/sinks/file_sink.h>", "tavik::Logger& l = tavik::logger(\"a\");",
             "template <> struct fmt::formatter<M> : fmt::formatter<long> {",
             "  auto f(M m, fmt::format_context& c) const {",
             "    return fmt::formatter<long>::format(m.c, c); }};",
             "template <> struct tavik::format_later<M> : std::true_type {};"), []),
    ("prose names an earlier name", "docs/prose.md",
     "# P\n\nA `RecordLogger` logs.\n", [3]),
    ("prose names a compat header", "docs/prose.md",
     "Use `tavik/sinks/record.h`.\n", [1]),
    ("prose names the core's logger and CMake targets", "docs/prose.md",
     "The core's `MultiSinkLogger` is not safe; link `tavik::sinks` and\n"
     "`tavik::format`.\n", []),
    ("the list of earlier names names them", "docs/earlier-names.md",
     "`tavik::sinks::FileSink`, `AsyncLogger`\n\n"
     + example("tavik::format::AsyncLogger l;"), []),
]


def tree(files):
    folder = tempfile.TemporaryDirectory()
    root = pathlib.Path(folder.name)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return folder, root


class CheckNamesTest(unittest.TestCase):
    def test_cases(self):
        for what, name, text, lines in CASES:
            with self.subTest(what):
                folder, root = tree({**BASE, name: text})
                with folder:
                    found = check_names.check(root)
                self.assertEqual([line.split(": ")[0] for line in found],
                                 [f"{name}:{line}" for line in lines], found)

    def test_a_tree_with_nothing_to_check_fails(self):
        for what, missing in (("no compat headers", "compat/"),
                              ("no library headers", "sinks/"),
                              ("no examples", "README.md")):
            with self.subTest(what):
                folder, root = tree({name: text for name, text in BASE.items()
                                     if not name.startswith(missing)})
                with folder:
                    self.assertTrue(check_names.check(root))


if __name__ == "__main__":
    unittest.main()
