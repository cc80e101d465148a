#!/usr/bin/python3
"""Fails when a test source declares something file-local outside its per-file namespace.

    tools/check-file-namespaces.py [--list] [FILE... | @LIST-FILE]
    tools/check-file-namespaces.py --self-test tests/data/file-namespaces/Sample.cpp.txt

The test programs compile their sources in unity batches (cmake/Morlane.cmake): several .cpp files
become one translation unit. What one file declares at namespace scope is then visible to the files
after it, and an unqualified call there may silently pick the other file's overload. Each test
source therefore keeps everything of its own inside `namespace MORLANE_FILE_NAMESPACE { ... }`,
which the unity source names uniquely for each file (an anonymous namespace when the file is
compiled alone).

Outside that namespace, at file scope or directly inside `namespace morlane` (or
`namespace morlane::...`), a test source may hold only:
  - preprocessor lines; a #define must be matched by an #undef further down the file;
  - the `namespace morlane {` / `namespace morlane::... {` wrappers themselves;
  - uses of the project's MORLANE_... macros;
  - in a support file (not *Test.cpp), definitions of what an included project header declares
    (the file's functions and classes): a qualified name (`Fixture::start`), or a name that one of
    the file's quoted includes declares.
Anything else (a helper, a type, a constant, a `using`, a TEST, an anonymous namespace) is an
error. The build's test check_file_namespaces (label unit) passes the test programs' sources as
CMake lists them (@LIST-FILE: one path a line). Without arguments it checks every .cpp under
tests/ except tests/Support (a library of its own, never batched) and the sources of the programs
that are not test programs (listed below). --list prints each file's outside declarations instead
of judging them. --self-test checks the checker on a sample whose lines say what it must report
(the test check_file_namespaces_sample).
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PER_FILE = "MORLANE_FILE_NAMESPACE"

# Sources under tests/ that are not compiled into a test program (their own executables).
NOT_TEST_PROGRAMS = {
    "tests/RemoteHost/Media/LinkImpairment.cpp",
    "tests/RemoteWatchdog/WatchdogStandInHost.cpp",
}

IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(')


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind  # "pp", "ident", "punct", "literal"
        self.text = text
        self.line = line

    def __repr__(self):
        return f"{self.kind}:{self.text}@{self.line}"


def tokenize(text):
    """C++ tokens without comments; string and character literals as one token each, each
    preprocessor directive (with its continuation lines) as one token."""
    tokens = []
    i = 0
    n = len(text)
    line = 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise ValueError(f"line {line}: unterminated comment")
            line += text.count("\n", i, end)
            i = end + 2
            continue
        if c == "#" and at_line_start:
            start_line = line
            j = i
            while True:
                end = text.find("\n", j)
                if end < 0:
                    end = n
                    break
                if text[end - 1] == "\\":
                    line += 1
                    j = end + 1
                    continue
                break
            directive = text[i:end]
            # A comment ends the directive's text.
            directive = re.sub(r"/\*.*?\*/", " ", directive, flags=re.S)
            directive = directive.split("//", 1)[0]
            tokens.append(Token("pp", " ".join(directive.replace("\\\n", " ").split()), start_line))
            i = end
            continue
        at_line_start = False
        raw = RAW_STRING.match(text, i)
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            closing = ")" + raw.group(1) + '"'
            end = text.find(closing, raw.end())
            if end < 0:
                raise ValueError(f"line {line}: unterminated raw string")
            end += len(closing)
            tokens.append(Token("literal", text[i:end], line))
            line += text.count("\n", i, end)
            i = end
            continue
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n":
                    raise ValueError(f"line {line}: unterminated literal")
                j += 1
            tokens.append(Token("literal", text[i:j + 1], line))
            i = j + 1
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, with C++14 digit separators (1'000'000) and exponents.
            j = i + 1
            while j < n:
                if text[j].isalnum() or text[j] in "._":
                    j += 1
                elif text[j] == "'" and j + 1 < n and text[j + 1].isalnum():
                    j += 2
                elif text[j] in "+-" and text[j - 1] in "eEpP" and not text[i:j].startswith(("0x", "0X")) \
                        or text[j] in "+-" and text[j - 1] in "pP":
                    j += 1
                else:
                    break
            tokens.append(Token("literal", text[i:j], line))
            i = j
            continue
        ident = IDENT.match(text, i)
        if ident:
            word = ident.group(0)
            # A prefixed string literal (u8"...", L'x').
            if word in ("u8", "u", "U", "L") and ident.end() < n and text[ident.end()] in "\"'":
                i = ident.end()
                continue
            tokens.append(Token("ident", word, line))
            i = ident.end()
            continue
        if text.startswith("::", i):
            tokens.append(Token("punct", "::", line))
            i += 2
            continue
        tokens.append(Token("punct", c, line))
        i += 1
    return tokens


CLOSERS = {"{": "}", "(": ")", "[": "]"}


def skip_group(tokens, i):
    """Index after the bracketed group that starts at tokens[i] (a '{', '(' or '[')."""
    stack = [CLOSERS[tokens[i].text]]
    i += 1
    while stack:
        if i >= len(tokens):
            raise ValueError(f"line {tokens[-1].line}: unbalanced brackets")
        t = tokens[i]
        if t.kind == "punct":
            if t.text in CLOSERS:
                stack.append(CLOSERS[t.text])
            elif t.text in ")]}":
                if t.text != stack[-1]:
                    raise ValueError(f"line {t.line}: unbalanced '{t.text}'")
                stack.pop()
        i += 1
    return i


class Item:
    """One thing at a namespace scope: a directive, a namespace block or a declaration."""

    def __init__(self, kind, tokens, name=None, body=None):
        self.kind = kind  # "pp", "namespace", "decl"
        self.tokens = tokens
        self.name = name  # namespace name ("" for an anonymous one)
        self.body = body  # the items of a namespace block

    @property
    def line(self):
        return self.tokens[0].line

    def text(self):
        return " ".join(" ".join(t.text.split()) for t in self.tokens)


def ends_after_block(tokens, start, brace):
    """Whether a declaration whose first '{' (at depth 0) is tokens[brace] ends with that block
    (a function body, a TEST, an extern "C" block) rather than with a ';' after it (a class,
    an enum, a braced initialiser)."""
    head = [t.text for t in tokens[start:brace]]
    if not head:
        return False
    if head[0] == "extern" and len(head) == 2 and tokens[start + 1].kind == "literal":
        return True
    if any(word in ("class", "struct", "union", "enum") for word in head) and ")" not in head:
        return False
    if "=" in head:
        return False
    # A function (or a macro like TEST(...)) ends with its parameter list, maybe followed by
    # qualifiers, a trailing return type or a constructor's initialiser list.
    return ")" in head


def member_initialiser(tokens, start, brace):
    """Whether tokens[brace] opens a braced member initialiser of a constructor (`: a{b}, c{d} {`)
    rather than the constructor's body."""
    if not (tokens[brace - 1].kind == "ident" or tokens[brace - 1].text == ">"):
        return False
    k = start
    while k < brace and tokens[k].text != "(":
        k += 1
    if k == brace:
        return False
    k = skip_group(tokens, k)  # the parameter list
    while k < brace:
        if tokens[k].text == ":":
            return True
        k = skip_group(tokens, k) if tokens[k].text in CLOSERS else k + 1
    return False


def parse_scope(tokens, i, end):
    items = []
    while i < end:
        t = tokens[i]
        if t.kind == "pp":
            items.append(Item("pp", [t]))
            i += 1
            continue
        if t.kind == "punct" and t.text == ";":
            i += 1
            continue
        if (t.text == "extern" and i + 2 < end and tokens[i + 1].kind == "literal"
                and tokens[i + 2].text == "{"):
            close = skip_group(tokens, i + 2)
            inner = tokens[i + 3:close - 1]
            if all(x.kind == "pp" for x in inner):
                # extern "C" { #include <...> }: a C library's headers, as includes.
                items.append(Item("pp", tokens[i:close]))
                i = close
                continue
        if t.text == "namespace" or (t.text == "inline" and i + 1 < end and tokens[i + 1].text == "namespace"):
            j = i + (2 if t.text == "inline" else 1)
            name_parts = []
            while j < end and tokens[j].text not in ("{", "=", ";"):
                name_parts.append(tokens[j].text)
                j += 1
            if j < end and tokens[j].text == "{":
                close = skip_group(tokens, j)
                body = parse_scope(tokens, j + 1, close - 1)
                items.append(Item("namespace", tokens[i:j + 1] + [tokens[close - 1]], "".join(name_parts), body))
                i = close
                continue
        # A declaration: up to a ';' at depth 0, or up to the end of a block that closes it.
        j = i
        while j < end:
            tj = tokens[j]
            if tj.kind == "punct" and tj.text == ";":
                j += 1
                break
            if tj.kind == "punct" and tj.text in "([":
                j = skip_group(tokens, j)
                continue
            if tj.kind == "punct" and tj.text == "{":
                after = skip_group(tokens, j)
                if ends_after_block(tokens, i, j) and not member_initialiser(tokens, i, j):
                    j = after
                    break
                j = after
                continue
            if tj.kind == "pp":
                break
            j += 1
        if j == i:
            j = i + 1
        items.append(Item("decl", tokens[i:j]))
        i = j
    return items


def parse(text):
    tokens = tokenize(text)
    return parse_scope(tokens, 0, len(tokens))


def declared_name(item):
    """The name a declaration at namespace scope defines, with its qualification ("A::b"), or
    None when it cannot tell."""
    toks = item.tokens
    # The name before the first '(' at depth 0 (a function), else before '=', '{' or ';'.
    stop = len(toks)
    for k, t in enumerate(toks):
        if t.text in ("(", "=", "{", ";", "["):
            stop = k
            break
    k = stop - 1
    if k < 0 or toks[k].kind != "ident":
        # operator overloads: the name is "operator" + symbol.
        for m in range(stop - 1, -1, -1):
            if toks[m].text == "operator":
                k = m
                break
        else:
            return None
    parts = [toks[k].text]
    if k >= 1 and toks[k - 1].text == "~":  # a destructor
        parts = ["~" + toks[k].text]
        k -= 1
    while k >= 2 and toks[k - 1].text == "::" and toks[k - 2].kind == "ident":
        parts.insert(0, toks[k - 2].text)
        k -= 2
    # class X : ... { / class X {
    words = [t.text for t in toks[:stop]]
    for keyword in ("class", "struct", "union", "enum"):
        if keyword in words and ")" not in words:
            m = words.index(keyword) + 1
            while m < len(words) and words[m] in ("class", "struct", "final", "[[", "alignas"):
                m += 1
            if m < len(words) and toks[m].kind == "ident":
                name = [words[m]]
                while m + 2 < len(words) and words[m + 1] == "::":
                    name.append(words[m + 2])
                    m += 2
                return "::".join(name)
    return "::".join(parts)


def quoted_includes(path, items):
    """The project headers a source includes with quotes, resolved against its folder, tests/
    and the repository root."""
    found = []
    folder = os.path.dirname(path)
    for item in items:
        if item.kind != "pp":
            continue
        m = re.match(r'#\s*include\s*"([^"]+)"', item.tokens[0].text)
        if not m:
            continue
        name = m.group(1)
        for base in (folder, os.path.join(ROOT, "tests"), ROOT):
            candidate = os.path.join(base, name)
            if os.path.isfile(candidate):
                found.append(candidate)
                break
        else:
            # A header of another test folder, found through that program's include folders.
            base = os.path.basename(name)
            for dirpath, _dirs, files in os.walk(os.path.join(ROOT, "tests")):
                if base in files:
                    found.append(os.path.join(dirpath, base))
                    break
    return found


def header_declares(headers, name):
    """Whether one of the headers declares NAME (a function, class or variable of that name)."""
    pattern = re.compile(r"(?<![A-Za-z0-9_:.>])" + re.escape(name) + r"\s*[({;:=\[]|"
                         r"\b(?:class|struct|enum|union)\s+" + re.escape(name) + r"\b")
    for header in headers:
        with open(header, encoding="utf-8") as f:
            if pattern.search(f.read()):
                return True
    return False


def is_morlane(name):
    return name == "morlane" or name.startswith("morlane::")


def outside_items(items, scope="", found=None):
    """The items at file scope or morlane-namespace scope that are outside a per-file namespace."""
    if found is None:
        found = []
    for item in items:
        if item.kind == "namespace":
            if item.name == PER_FILE:
                continue
            full = f"{scope}::{item.name}" if scope and item.name else item.name
            if item.name and is_morlane(full):
                outside_items(item.body, full, found)
                continue
            found.append((scope, item))
            continue
        found.append((scope, item))
    return found


def check_file(path, rel, listing=False):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        items = parse(text)
    except ValueError as error:
        return [f"{rel}: cannot parse: {error}"]
    problems = []
    headers = None
    defines = []
    for scope, item in outside_items(items):
        where = f"{rel}:{item.line}"
        if item.kind == "pp":
            continue
        if listing:
            print(f"{where}: [{scope or '::'}] {item.text()[:120]}")
            continue
        if item.kind == "namespace":
            what = "an anonymous namespace" if not item.name else f"namespace {item.name}"
            problems.append(f"{where}: {what} outside the per-file namespace "
                            f"(namespace {PER_FILE} {{ ... }})")
            continue
        first = item.tokens[0].text
        if first.startswith("MORLANE_") and first != PER_FILE:
            continue
        if rel.endswith("Test.cpp"):
            # A test file defines nothing that a header declares: all of it is its own.
            problems.append(f"{where}: `{item.text()[:80]}` is outside the per-file namespace "
                            f"(namespace {PER_FILE} {{ ... }})")
            continue
        name = declared_name(item)
        if name and "::" in name and first != "using":
            continue  # the definition of a member or of something declared elsewhere
        if name and first not in ("using", "static", "TEST", "TEST_F", "TEST_P", "TYPED_TEST",
                                   "INSTANTIATE_TEST_SUITE_P", "typedef", "template"):
            if headers is None:
                headers = quoted_includes(path, items)
            if header_declares(headers, name):
                continue
        problems.append(f"{where}: `{item.text()[:80]}` is outside the per-file namespace "
                        f"(namespace {PER_FILE} {{ ... }})")
    # Every #define is undone before the next file of the batch.
    tokens = [t for t in tokenize(text) if t.kind == "pp"]
    for t in tokens:
        m = re.match(r"#\s*define\s+([A-Za-z_][A-Za-z_0-9]*)", t.text)
        if m:
            defines.append((m.group(1), t.line))
    for name, line in defines:
        undone = any(re.match(r"#\s*undef\s+" + name + r"\b", t.text) and t.line > line for t in tokens)
        if not undone:
            problems.append(f"{rel}:{line}: #define {name} has no #undef further down the file")
    return problems


def test_sources():
    sources = []
    tests = os.path.join(ROOT, "tests")
    for dirpath, dirs, files in os.walk(tests):
        dirs.sort()
        rel_dir = os.path.relpath(dirpath, ROOT)
        if rel_dir == os.path.join("tests", "Support") or rel_dir.startswith(os.path.join("tests", "data")):
            continue
        for name in sorted(files):
            if name.endswith(".cpp"):
                rel = os.path.join(rel_dir, name)
                if rel not in NOT_TEST_PROGRAMS:
                    sources.append(rel)
    return sources


def self_test(path):
    """Checks the checker on a sample: it must report exactly the lines that end with
    "// outside"."""
    with open(path, encoding="utf-8") as f:
        expected = {n for n, line in enumerate(f.read().split("\n"), 1)
                    if re.search(r"//\s*outside\s*$", line)}
    problems = check_file(path, "SampleTest.cpp")
    reported = {int(p.split(":")[1]) for p in problems}
    for line in sorted(expected - reported):
        print(f"{path}:{line}: not reported")
    for problem in problems:
        if int(problem.split(":")[1]) not in expected:
            print(f"{path}: reported wrongly: {problem}")
    return 0 if expected == reported else 1


def main(argv):
    if len(argv) == 2 and argv[0] == "--self-test":
        return self_test(argv[1])
    listing = "--list" in argv
    files = []
    for arg in argv:
        if arg == "--list":
            continue
        if arg.startswith("@"):
            with open(arg[1:], encoding="utf-8") as listed:
                files += [line.strip() for line in listed if line.strip()]
        else:
            files.append(arg)
    if not argv or argv == ["--list"]:
        files = test_sources()
    problems = []
    for rel in files:
        path = rel if os.path.isabs(rel) else os.path.join(ROOT, rel)
        problems += check_file(path, os.path.relpath(path, ROOT), listing)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} finding(s) outside a per-file namespace; see the top of "
              f"{os.path.relpath(__file__, ROOT)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
