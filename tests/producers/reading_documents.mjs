// Writes the documents whose reading order and notes check_reading.py checks: two-column articles
// and statements with pdfkit, and the same as LibreOffice sources (flat ODF, converted by
// run_reading.sh); footnotes and endnotes with the docx package and as LibreOffice source; and
// one file of each markup language read as plain text.
// Run: node reading_documents.mjs DOCS_DIR SOURCES_DIR. Writes expected.json into DOCS_DIR.
import { createWriteStream, writeFileSync } from "node:fs";
import { join } from "node:path";

async function load(name) {
  try {
    return await import(name);
  } catch (error) {
    console.error(
      `reading_documents: npm package '${name}' is missing (${error.code ?? error.message}); ` +
        "run scripts/install-test-deps.sh BUILD_DIR",
    );
    process.exit(2);
  }
}
const docx = await load("docx");
const { default: PDFDocument } = await load("pdfkit");

const [docs, sources] = process.argv.slice(2);
if (!docs || !sources) {
  console.error("usage: node reading_documents.mjs DOCS_DIR SOURCES_DIR");
  process.exit(2);
}

// ---- the article: 40 sentences, each with a figure of its own ---------------------------------
const subjects = [
  "The harbor authority", "The city council", "The water board", "The school district",
  "The transit agency", "The parks department", "The housing office", "The library trust",
];
const verbs = [
  "approved a budget of", "reported revenue of", "set aside a reserve of", "paid contractors",
  "collected fees of",
];
const reasons = [
  "for repairs to the old pier", "after a long debate at the spring meeting",
  "to cover the cost of new equipment", "before the end of the fiscal year",
  "once the auditors had signed the accounts",
];
export const articleSentences = Array.from({ length: 40 }, (_, i) => {
  const amount = (1000 + i * 137.25).toLocaleString("en-US", { minimumFractionDigits: 2 });
  return `${subjects[i % subjects.length]} ${verbs[i % verbs.length]} ${amount} ` +
    `${reasons[i % reasons.length]} in ${2001 + i}.`;
});
const articleTitle = "Public Accounts of the Coastal Towns";
const articleClosing = "Figures are unaudited and were gathered by the editors on 12 May 2024.";

// ---- the statement: rows of label and amount, some across the page, some in two groups -------
export const statementRows = [
  ["Opening balance on 1 April", "4,812.15"],
  ["Salary from Harbor Freight Ltd", "3,250.00"],
  ["Rent for the apartment on Alder Street", "-2,450.00"],
  ["Grocery store purchases", "-418.37"],
  ["Electricity and gas", "-96.40"],
  ["Closing balance on 30 April", "5,097.38"],
];
export const statementPairs = [
  [["Interest earned", "1.75"], ["Fees charged", "12.00"]],
  [["Card purchases", "642.18"], ["Cash withdrawals", "200.00"]],
  [["Transfers in", "3,250.00"], ["Transfers out", "2,450.00"]],
  [["Average balance", "4,954.77"], ["Days in period", "30"]],
];
const statementTitle = "Monthly Account Statement";
const statementNote = "Questions about this statement can be sent to the branch within 60 days.";

// ---- notes ---------------------------------------------------------------------------------
export const noteBody = [
  "Revenue for the year was 1,284,500.00 according to the ledger.",
  "Operating costs came to 947,210.55 after the refund.",
  "The board expects growth of 4.5% next year.",
];
export const footnotes = [
  "Audited by Marsh and Vale on 14 February 2024; ledger page 318.",
  "Net of a supplier refund of 12,480.00 received in March.",
];
export const endnotes = ["Forecast from the budget paper of 9 October 2023, table 7."];

// ---- markup sources --------------------------------------------------------------------------
// Each names a word found nowhere else and a figure.
export const markup = {
  "guide.rst": ["Quillfeather", "731.25",
    "Installation\n============\n\nThe **Quillfeather** service costs 731.25 a year.\n\n" +
      ".. note:: Renew before March.\n"],
  "manual.adoc": ["Brightwater", "88.40",
    "= Manual\n\n== Fees\n\nThe *Brightwater* plan costs 88.40 a month.\n\nNOTE: Prices include tax.\n"],
  "handbook.asciidoc": ["Ravensmoor", "1,920.00",
    "= Handbook\n\nThe Ravensmoor deposit is 1,920.00.\n\n* first item\n* second item\n"],
  "agenda.org": ["Thistledown", "415.60",
    "* Agenda\n** TODO Pay the Thistledown invoice of 415.60\n   SCHEDULED: <2024-05-02 Thu>\n"],
  "paper.tex": ["Kestrelfield", "27.35",
    "\\documentclass{article}\n\\begin{document}\n\\section{Results}\n" +
      "The Kestrelfield sample weighed 27.35 grams.\n\\end{document}\n"],
  "notes.textile": ["Marigoldine", "6,002.10",
    "h1. Notes\n\nThe _Marigoldine_ grant paid 6,002.10 in total.\n\n* one\n* two\n"],
};

// ---- writers ----------------------------------------------------------------------------------

function pdf(name, draw) {
  return new Promise((resolve, reject) => {
    const doc = new PDFDocument({ size: "LETTER", margin: 72 });
    const out = createWriteStream(join(docs, name));
    out.on("finish", resolve);
    out.on("error", reject);
    doc.pipe(out);
    draw(doc);
    doc.end();
  });
}

// pdfkit flows the text down the left column to the given height, then down the right one.
const articlePdfkit = () =>
  pdf("article-pdfkit.pdf", (doc) => {
    doc.font("Helvetica-Bold").fontSize(18).text(articleTitle, 72, 72, { width: 468 });
    // Sized so the text fits the two columns: pdfkit drops what runs past the height.
    doc.font("Helvetica").fontSize(9);
    const top = 110;
    const height = 500;
    doc.text(articleSentences.join(" "), 72, top, {
      columns: 2, columnGap: 18, width: 468, height, align: "justify",
    });
    doc.text(articleClosing, 72, top + height + 24, { width: 468 });
  });

const statementPdfkit = () =>
  pdf("statement-pdfkit.pdf", (doc) => {
    doc.font("Helvetica-Bold").fontSize(16).text(statementTitle, 72, 72);
    doc.font("Helvetica").fontSize(10);
    let y = 110;
    for (const [label, amount] of statementRows) {
      doc.text(label, 72, y);
      doc.text(amount, 440, y, { width: 100, align: "right" });
      y += 16;
    }
    y += 14;
    for (const pair of statementPairs) {
      pair.forEach(([label, amount], k) => {
        doc.text(label, 72 + k * 240, y);
        doc.text(amount, 200 + k * 240, y, { width: 80, align: "right" });
      });
      y += 16;
    }
    doc.text(statementNote, 72, y + 14, { width: 468 });
  });

function notesDocx() {
  const { Document, Packer, Paragraph, TextRun, FootnoteReferenceRun, EndnoteReferenceRun } = docx;
  const doc = new Document({
    footnotes: Object.fromEntries(
      footnotes.map((text, i) => [i + 1, { children: [new Paragraph(text)] }])),
    endnotes: Object.fromEntries(
      endnotes.map((text, i) => [i + 1, { children: [new Paragraph(text)] }])),
    sections: [{
      children: [
        new Paragraph({ children: [new TextRun(noteBody[0]), new FootnoteReferenceRun(1)] }),
        new Paragraph({ children: [new TextRun(noteBody[1]), new FootnoteReferenceRun(2)] }),
        new Paragraph({ children: [new TextRun(noteBody[2]), new EndnoteReferenceRun(1)] }),
      ],
    }],
  });
  return Packer.toBuffer(doc).then((buffer) => writeFileSync(join(docs, "notes-docx.docx"), buffer));
}

const escape = (t) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
function fodt(automaticStyles, body) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>${automaticStyles}</office:automatic-styles>
 <office:body><office:text>${body}</office:text></office:body>
</office:document>
`;
}
const columnsStyle = `<style:style style:name="Columns" style:family="section">
   <style:section-properties><style:columns fo:column-count="2" fo:column-gap="0.6cm"/>
   </style:section-properties></style:style>`;

// A heading, the sentences in a two-column section (Writer balances its columns), a closing line.
function articleFodt() {
  const paragraphs = [];
  for (let i = 0; i < articleSentences.length; i += 5) {
    paragraphs.push(`<text:p>${escape(articleSentences.slice(i, i + 5).join(" "))}</text:p>`);
  }
  writeFileSync(join(sources, "article-office.fodt"), fodt(columnsStyle,
    `<text:h text:outline-level="1">${escape(articleTitle)}</text:h>` +
      `<text:section text:style-name="Columns" text:name="Body">${paragraphs.join("")}</text:section>` +
      `<text:p>${escape(articleClosing)}</text:p>`));
}

// Rows set with a right-aligned tab stop: across the page, and in a two-column section.
function statementFodt() {
  const styles = columnsStyle +
    `<style:style style:name="Row" style:family="paragraph"><style:paragraph-properties>
      <style:tab-stops><style:tab-stop style:position="16cm" style:type="right"/></style:tab-stops>
     </style:paragraph-properties></style:style>
     <style:style style:name="Half" style:family="paragraph"><style:paragraph-properties>
      <style:tab-stops><style:tab-stop style:position="7.5cm" style:type="right"/></style:tab-stops>
     </style:paragraph-properties></style:style>`;
  const row = (style, [label, amount]) =>
    `<text:p text:style-name="${style}">${escape(label)}<text:tab/>${amount}</text:p>`;
  const halves = [...statementPairs.map((p) => p[0]), ...statementPairs.map((p) => p[1])];
  writeFileSync(join(sources, "statement-office.fodt"), fodt(styles,
    `<text:h text:outline-level="1">${statementTitle}</text:h>` +
      statementRows.map((r) => row("Row", r)).join("") +
      `<text:section text:style-name="Columns" text:name="Pairs">` +
      halves.map((r) => row("Half", r)).join("") + `</text:section>` +
      `<text:p>${escape(statementNote)}</text:p>`));
}

function notesFodt() {
  const note = (kind, n, text) =>
    `<text:note text:id="${kind}${n}" text:note-class="${kind}">` +
    `<text:note-citation>${n}</text:note-citation>` +
    `<text:note-body><text:p>${escape(text)}</text:p></text:note-body></text:note>`;
  writeFileSync(join(sources, "notes-office.fodt"), fodt("",
    `<text:p>${escape(noteBody[0])}${note("footnote", 1, footnotes[0])}</text:p>` +
      `<text:p>${escape(noteBody[1])}${note("footnote", 2, footnotes[1])}</text:p>` +
      `<text:p>${escape(noteBody[2])}${note("endnote", 1, endnotes[0])}</text:p>`));
}

await articlePdfkit();
await statementPdfkit();
await notesDocx();
articleFodt();
statementFodt();
notesFodt();
for (const [name, [, , text]] of Object.entries(markup)) writeFileSync(join(docs, name), text);
writeFileSync(join(docs, "expected.json"), JSON.stringify({
  articleTitle, articleSentences, articleClosing, statementRows, statementPairs, statementTitle,
  noteBody, footnotes, endnotes,
  markup: Object.fromEntries(Object.entries(markup).map(([n, [word, figure]]) => [n, { word, figure }])),
}));
