#!/usr/bin/env python3
"""Seed corpora for fuzz_docx and fuzz_xlsx from the Office test files.

The targets read their first byte as a selector (whole package, or one part's XML straight into
its handler), so each seed is a selector byte followed by a package or by one of its parts.

Usage: fuzz/office_seeds.py <office test files folder> <docx corpus> <xlsx corpus>
"""
import hashlib
import os
import sys
import zipfile

PART_LIMIT = 200_000  # bytes of one part kept as a seed


def put(folder, data):
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def parts(path):
    try:
        with zipfile.ZipFile(path) as package:
            for name in package.namelist():
                try:
                    yield name, package.read(name)[:PART_LIMIT]
                except Exception:
                    continue
    except Exception:
        return


def main(source, docx, xlsx):
    os.makedirs(docx, exist_ok=True)
    os.makedirs(xlsx, exist_ok=True)
    for root, _, files in os.walk(source):
        for file in files:
            path = os.path.join(root, file)
            ext = file.lower().rsplit(".", 1)[-1]
            if ext not in ("docx", "pptx", "xlsx") or os.path.getsize(path) > 2_000_000:
                continue
            with open(path, "rb") as f:
                whole = f.read()
            if ext in ("docx", "pptx"):
                put(docx, bytes([0 if ext == "docx" else 1]) + whole)
                for name, data in parts(path):
                    if name == "word/document.xml":
                        put(docx, b"\x02" + data)
                    elif name.startswith("ppt/slides/slide") and name.endswith(".xml"):
                        put(docx, b"\x03" + data)
            else:
                put(xlsx, b"\x00" + whole)
                for name, data in parts(path):
                    if name.startswith("xl/worksheets/") and name.endswith(".xml"):
                        put(xlsx, b"\x01" + data)
                    elif name.endswith("styles.xml"):
                        put(xlsx, b"\x02" + data)
                    elif name.endswith("sharedStrings.xml"):
                        put(xlsx, b"\x03" + data)
                    elif name.endswith("workbook.xml") or name.endswith(".rels"):
                        put(xlsx, b"\x04" + data)
    for code in ("0.00%", "yyyy-mm-dd", "[h]:mm:ss", "#,##0.00", "mm/dd/yy h:mm AM/PM",
                 "0.0E+00", '"$"#,##0;[Red]-"$"#,##0'):
        put(xlsx, b"\x05" + code.encode())


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
