#!/usr/bin/env python3
"""Checks that every reply text docs/protocol.md quotes is one the server can
send: each must appear in a string literal of the server, job, platform or
plug-in sources (comments do not count).

A reply text in the document is a `"msg":"..."` value, or a back-quoted
"..." that holds a blank. Placeholders split a text into parts that are
checked one by one: <...>, "...", a standalone N and numbers (the example
values the code fills in). A text the code builds from parts kept apart is
listed in COMPOSED with where each part lives.

Exits 1 with one line per text not found (document line, text, missing part),
0 when every text is found."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DOCUMENT = ROOT / "docs" / "protocol.md"
SOURCE_DIRS = ("server", "jobs", "platform", "plugins")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h"}

# Texts the code builds from parts kept apart, with where each part lives.
COMPOSED = {
    # The engine names a failing node by its name and type in the pipeline file.
    "node 'search' (DatabaseSearchFeatures): ": [
        ("platform/src/engine/Pipeline.cpp", """"node '" + node.name + "' (" + node.type + "): " + e.what()"""),
        ("pipelines/face/face_identify.yaml", "- name: search\n    type: DatabaseSearchFeatures\n"),
    ],
    "FAILED to write thumbnail to path=...": [
        ("jobs/common/jpegFile.cpp", """"FAILED to write ") + label.what + " to " + label.pathName + "=" + path"""),
        ("jobs/common/thumbnails.cpp", """{"path", "thumbnail"}"""),
    ],
    "object too large to send: objectid <uid>, N bytes": [
        ("server/messaging/oversizeReplies.cpp", 'text = "object too large to send: ";'),
        ("server/messaging/oversizeReplies.cpp", """text += "objectid " + id->get<std::string>() + ", ";"""),
        ("server/messaging/oversizeReplies.cpp", 'return text + std::to_string(textBytes) + " bytes";'),
    ],
}

QUOTED_TEXT = re.compile(r'`"((?:[^"`\\]|\\.)* (?:[^"`\\]|\\.)*)"`')
MSG_VALUE = re.compile(r'"msg":"((?:[^"\\]|\\.)*)"')
PLACEHOLDER = re.compile(r"<[^>]*>|\.\.\.|\bN\b|\d+")
# C++ tokens that can hold a quote: comments, character literals, raw and plain strings.
CPP_TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|\'(?:[^\'\\\n]|\\.)\'|R"([^(]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"((?:\s*"(?:[^"\\\n]|\\.)*")*)',
    re.S)
ESCAPE = re.compile(r"\\(.)")


def unescape(text):
    return ESCAPE.sub(lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def literals(source):
    """The string literals of C++ source text, adjacent ones joined."""
    found = []
    for m in CPP_TOKEN.finditer(source):
        if m.group(2) is not None:
            found.append(m.group(2))
        elif m.group(3) is not None:
            joined = m.group(3) + "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(4)))
            found.append(unescape(joined))
    return found


def source_literals():
    found = []
    for folder in SOURCE_DIRS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                found.extend(literals(path.read_text(encoding="utf-8", errors="replace")))
    return found


def document_texts(text):
    """(line number, text) of every reply text the document quotes."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for pattern in (QUOTED_TEXT, MSG_VALUE):
            found.extend((number, unescape(m.group(1))) for m in pattern.finditer(line))
    return found


def parts(text):
    return [p.strip() for p in PLACEHOLDER.split(text) if re.search(r"\w", p)]


def missing_parts(text, pool):
    """The parts of `text` that no literal holds; for a composed text, the
    pieces no longer where COMPOSED says. A text may begin with a composed one."""
    for composed, pieces in COMPOSED.items():
        if text.startswith(composed):
            missing = [f"{piece!r} in {path}" for path, piece in pieces
                       if piece not in (ROOT / path).read_text(encoding="utf-8")]
            return missing + missing_parts(text[len(composed):], pool)
    return [p for p in parts(text) if not any(p in literal for literal in pool)]


def check(document, pool):
    """One line per document text not found in `pool`."""
    problems = []
    for number, text in document_texts(document):
        for part in missing_parts(text, pool):
            problems.append(f"docs/protocol.md:{number}: {text!r}: not found: {part!r}")
    return problems


def main():
    document = DOCUMENT.read_text(encoding="utf-8")
    texts = document_texts(document)
    if not texts:
        print("docs/protocol.md: no reply text found; has its quoting changed?")
        return 1
    problems = check(document, source_literals())
    for problem in problems:
        print(problem)
    print(f"{len(texts)} quoted reply texts, {len(problems)} not found in the sources")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
