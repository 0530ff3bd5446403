#!/usr/bin/env python3
"""Reads the documents of reading_documents.mjs (and LibreOffice's conversions of its sources)
back through the real program over stdio and checks their reading order and notes: a two-column
article's sentences whole and in order between its title and closing line, each statement row's
label on one line with its amount, footnotes and endnotes after the body under the marks the body
shows, and each markup file read by optimize_file and found in a base.
Usage: check_reading.py ZELK_BINARY DOCS_DIR HOME_DIR"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stdio_tools  # noqa: E402

binary, docs, home = sys.argv[1:4]
expected = json.load(open(os.path.join(docs, "expected.json")))
failures = []
env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)
    return ok


def call_tools(calls):
    return stdio_tools.call_tools(binary, home, calls, "reading-check", 240)


def occurrences(text, figure):
    # Whole figures only: not inside a longer number.
    return len(re.findall(r"(?<![\d.,])" + re.escape(figure) + r"(?![\d])(?![.,]\d)", text))


def document_text(label, answer, figures):
    """The answer's text, after checking that it is no error, holds every figure as often as
    the source and that its fidelity block keeps every number."""
    if not check(answer is not None, f"{label}: no answer"):
        return ""
    is_error, items = answer
    if not check(not is_error, f"{label}: error {items}"):
        return ""
    text = "\n".join(items[:-1])
    details = json.loads(items[-1])
    for figure, n in figures.items():
        got = occurrences(text, figure)
        check(got >= n, f"{label}: {figure!r} occurs {got} time(s), the source has {n}")
    fidelity = details.get("fidelity", {})
    check(fidelity.get("all_numeric_values_preserved") is True
          and fidelity.get("dropped_numeric_values") == [], f"{label}: fidelity block {fidelity}")
    return text


def flat(text):
    return re.sub(r"\s+", " ", text)


def whole_in_order(text, sentences):
    """How many sentences stand whole (white space aside) in the text, each after the one before."""
    text = flat(text)
    at, found = 0, 0
    for sentence in sentences:
        where = text.find(flat(sentence), at)
        if where >= 0:
            found += 1
            at = where + len(sentence)
    return found


def on_one_line(text, parts):
    return any(all(p in line for p in parts) and line.index(parts[0]) < line.rindex(parts[-1])
               for line in text.split("\n"))


articles = ["article-pdfkit.pdf", "article-office.pdf"]
statements = ["statement-pdfkit.pdf", "statement-office.pdf"]
notes = ["notes-docx.docx", "notes-office.docx"]
markup = sorted(expected["markup"])
reads = articles + statements + notes + markup
answers = dict(zip(reads, call_tools(
    [("optimize_file", {"file_path": os.path.join(docs, n)}) for n in reads])))

sentences = expected["articleSentences"]
article_figures = {}
for sentence in sentences:
    for figure in re.findall(r"\d[\d,]*\.\d\d", sentence):
        article_figures[figure] = article_figures.get(figure, 0) + 1
for name in articles:
    text = document_text(name, answers[name], article_figures)
    found = whole_in_order(text, sentences)
    print(f"{name}: {found} of {len(sentences)} sentences whole and in order")
    check(found == len(sentences), f"{name}: {found} of {len(sentences)} sentences whole in order")
    check(whole_in_order(text, [expected["articleTitle"], sentences[0], sentences[-1],
                                expected["articleClosing"]]) == 4,
          f"{name}: the title and closing line are not in place around the columns")

rows = expected["statementRows"] + [cell for pair in expected["statementPairs"] for cell in pair]
statement_figures = {}
for _, amount in rows:
    statement_figures[amount.lstrip("-")] = statement_figures.get(amount.lstrip("-"), 0) + 1
for name in statements:
    text = document_text(name, answers[name], statement_figures)
    kept = sum(1 for row in rows if on_one_line(text, row))
    print(f"{name}: {kept} of {len(rows)} rows on one line with their amounts")
    for label, amount in rows:
        check(on_one_line(text, [label, amount]), f"{name}: {label!r} is not on a line with {amount}")

note_texts = expected["footnotes"] + expected["endnotes"]
note_figures = {}
for piece in expected["noteBody"] + note_texts:
    for figure in re.findall(r"\d[\d,]*(?:\.\d+)?%?", piece):
        note_figures[figure] = note_figures.get(figure, 0) + 1
for name in notes:
    text = document_text(name, answers[name], note_figures)
    lines = text.split("\n")
    heading = lines.index("Notes") if "Notes" in lines else -1
    if not check(heading >= 0, f"{name}: no line 'Notes' in {text!r}"):
        continue
    body = "\n".join(lines[:heading])
    for sentence in expected["noteBody"]:
        check(flat(sentence) in flat(body), f"{name}: body sentence {sentence!r} is missing")
    for note in note_texts:
        line = next((l for l in lines[heading + 1:] if note in l), None)
        if not check(line is not None, f"{name}: note {note!r} is not after the body"):
            continue
        mark = re.match(r"\[([^\]]+)\] ", line)
        check(mark is not None and f"[{mark.group(1)}]" in body,
              f"{name}: note line {line!r} has no mark that the body shows")

for name in markup:
    want = expected["markup"][name]
    text = document_text(name, answers[name], {want["figure"]: 1})
    check(want["word"] in text, f"{name}: {want['word']!r} is missing from {text!r}")

# The markup files in a base: indexed by the program, then found by find_text.
base = os.path.join(home, "markup-base")
os.makedirs(base, exist_ok=True)
for name in markup:
    with open(os.path.join(docs, name), "rb") as source, open(os.path.join(base, name), "wb") as out:
        out.write(source.read())
os.makedirs(os.path.join(home, "data", "zelk"), exist_ok=True)
with open(os.path.join(home, "data", "zelk", "bases.json"), "w") as f:
    json.dump([{"id": "7B0E3C11-2D4F-4A6B-9C8D-1E2F3A4B5C6D", "name": "Markup",
                "paths": [base], "createdAt": "2025-10-09T08:00:00Z"}], f)
built = subprocess.run([binary, "--index-all"], capture_output=True, text=True, env=env,
                       timeout=240)
check(built.returncode == 0 and built.stdout.startswith(f"Markup: {len(markup)} files"),
      f"--index-all: status {built.returncode}, {built.stdout!r} {built.stderr[-500:]!r}")
found = call_tools([("find_text", {"base_name": "Markup", "text": expected["markup"][n]["word"]})
                    for n in markup])
for name, answer in zip(markup, found):
    if not check(answer is not None and not answer[0], f"find_text for {name}: {answer}"):
        continue
    result = json.loads(answer[1][0])
    files = [r["file"] for r in result.get("results", [])]
    check(files == [name], f"find_text for {name}'s word found it in {files}")

print(f"reading order and notes: {len(failures)} failed check(s)")
sys.exit(1 if failures else 0)
