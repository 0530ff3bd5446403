#!/usr/bin/env python3
"""Reads the documents of edge_documents.mjs (and LibreOffice's workbook of values.csv) back
through the real program over stdio and checks that no figure is changed or lost: each value as
the producer stored it, each repeat as often as written, each sheet heading on its own line, and a
password-protected package refused with a message that says what to do.
Usage: check_edge_answers.py ZELK_BINARY DOCS_DIR HOME_DIR NODE_DIR (where edge_documents.mjs
sits beside node_modules)"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stdio_tools  # noqa: E402
import zipfile

binary, docs, home, node_dir = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)


def call_tools(calls):
    return stdio_tools.call_tools(binary, home, calls, "edge-check", 120)


def occurrences(text, figure):
    # Whole figures only: not inside a longer number.
    pattern = r"(?<![\d.])" + re.escape(figure) + r"(?![\d])(?!\.\d)"
    return len(re.findall(pattern, text))


def shortest(x):
    # The shortest text that reads back as the double (what JavaScript's String gives).
    text = repr(float(x))
    if "e" in text:
        mantissa, exponent = text.split("e")
        digits = mantissa.replace(".", "").lstrip("-")
        point = (mantissa.find(".") if "." in mantissa else len(mantissa)) + int(exponent)
        text = "0." + "0" * -point + digits if point <= 0 else digits
    return text[:-2] if text.endswith(".0") else text


def read_answer(label, answer, figures, lines=None, present=()):
    if not answer:
        check(False, f"{label}: no answer")
        return ""
    is_error, items = answer
    if is_error:
        check(False, f"{label}: error {items}")
        return ""
    text = "\n".join(items[:-1])
    details = json.loads(items[-1])
    for figure, n in figures.items():
        got = occurrences(text, figure)
        check(got >= n, f"{label}: {figure!r} occurs {got} time(s), the source has {n}")
    for line, n in (lines or {}).items():
        got = sum(1 for l in text.split("\n") if l == line)
        check(got >= n, f"{label}: line {line!r} {got} time(s), want {n}")
    for wanted in present:
        check(wanted in text, f"{label}: {wanted!r} is missing")
    fidelity = details.get("fidelity", {})
    check(fidelity.get("all_numeric_values_preserved") is True
          and fidelity.get("dropped_numeric_values") == []
          and fidelity.get("numeric_values_preserved") == fidelity.get("numeric_values_in"),
          f"{label}: fidelity block {fidelity}")
    return text


def backslashed(source, target):
    # The same package with its entry names written the Windows way.
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(info.filename.replace("/", "\\"), old.read(info.filename))


edge = json.loads(subprocess.run(
    ["node", "--input-type=module", "-e",
     "import * as e from './edge_documents.mjs';"
     "console.log(JSON.stringify({sines: e.sines, zeroRows: e.zeroRows, splits: e.splits,"
     "csvValues: e.csvValues, repeatedParagraph: e.repeatedParagraph,"
     "setSentence: e.setSentence, slideTitle: e.slideTitle}))"],
    capture_output=True, text=True, check=True, cwd=node_dir).stdout)

backslashed(os.path.join(docs, "angles.xlsx"), os.path.join(docs, "angles-backslash.xlsx"))
names = ["angles.xlsx", "angles-backslash.xlsx", "values.csv", "values-lo.xlsx", "repeats.docx",
         "repeats.pptx", "locked.docx", "locked.xlsx"]
answers = dict(zip(names, call_tools(
    [("optimize_file", {"file_path": os.path.join(docs, n)}) for n in names])))

sine_figures = {shortest(s): 1 for s in edge["sines"]}
for name in ["angles.xlsx", "angles-backslash.xlsx"]:
    text = read_answer(name, answers[name], {**sine_figures, "12.5%": 1, "725": 1, "1250.5": 1},
                       lines={"0,0,0": edge["zeroRows"], "Degrees,Sine,Fee,Comment": 1,
                              "## Splits": 1})
    if text:
        at = text.split("\n").index("## Splits") if "## Splits" in text.split("\n") else -1
        check(at > 0 and text.split("\n")[at - 1] == "",
              f"{name}: the Splits heading does not stand after a blank line")

read_answer("values.csv", answers["values.csv"],
            {v: 1 for v in edge["csvValues"] if v != "-0.0"}, lines={"zero,0": 2},
            present=["row5,-0.0"])
read_answer("values-lo.xlsx", answers["values-lo.xlsx"],
            {"4.230785": 1, "1234567.891011": 1, "12.50%": 1})
read_answer("repeats.docx", answers["repeats.docx"], {},
            lines={edge["repeatedParagraph"]: 3}, present=[edge["setSentence"]])
read_answer("repeats.pptx", answers["repeats.pptx"], {}, lines={edge["slideTitle"]: 4})
for name in ["locked.docx", "locked.xlsx"]:
    answer = answers[name]
    check(answer is not None and answer[0] and answer[1] ==
          [f"Could not read file: {name} is password-protected, so zelk can't read it. Save an "
           "unprotected copy and try again."], f"{name}: answered {answer}")

print(f"edge documents: {len(failures)} failed check(s)")
sys.exit(1 if failures else 0)
