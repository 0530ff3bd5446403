// Writes a person's everyday documents with the producers people's tools use (docx, pptxgenjs,
// exceljs, pdfkit), so the answers are checked against files zelk did not write itself.
// Run: node make_documents.mjs DIR. check_answers.mjs imports the data below to know what was
// written.
import { writeFileSync, createWriteStream } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

// A missing producer must fail the test loudly, never skip a document.
async function load(name) {
  try {
    return await import(name);
  } catch (error) {
    console.error(
      `make_documents: npm package '${name}' is missing (${error.code ?? error.message}); ` +
        "run scripts/install-test-deps.sh BUILD_DIR",
    );
    process.exit(2);
  }
}
const docx = await load("docx");
const { default: PptxGenJS } = await load("pptxgenjs");
const { default: ExcelJS } = await load("exceljs");
const { default: PDFDocument } = await load("pdfkit");

// ---- receipt.txt ------------------------------------------------------------------------------
// 2 x 0.59 + 3 x 2.99 + 3.49 + 4.29 = 17.93; 17.93 + 1.43 tax = 19.36; 20.00 cash - 19.36 = 0.64.
export const receiptLines = [
  "FRESH MART #0421",
  "DATE 03/14/2024 10:42",
  "",
  "BANANAS 0.59",
  "BREAD WHOLE WHEAT 2.99",
  "MILK 2% 1 GAL 3.49",
  "BANANAS 0.59",
  "BREAD WHOLE WHEAT 2.99",
  "EGGS LARGE DOZEN 4.29",
  "BREAD WHOLE WHEAT 2.99",
  "",
  "SUBTOTAL 17.93",
  "TAX 1.43",
  "TOTAL 19.36",
  "CASH 20.00",
  "CHANGE 0.64",
  "",
  "THANK YOU",
  "THANK YOU",
];

// ---- lease.docx ---------------------------------------------------------------------------------
const months = [
  "January", "February", "March", "April", "May", "June", "July", "August", "September",
  "October", "November", "December",
];
// 13 months from January 2024; each paid on the 1st, except where a note says otherwise.
export const leaseRows = Array.from({ length: 13 }, (_, i) => {
  const year = 2024 + Math.floor(i / 12);
  const month = (i % 12) + 1;
  const day = i === 4 ? 6 : 1;  // May paid late
  const notes = {
    2: ["Paid by check"],
    4: ["Late fee waived"],
    7: ["Paid by check", "Check number 1042 cleared on the 3rd"],  // two paragraphs in one cell
    11: ["Holiday hours"],
  };
  return {
    month: `${months[i % 12]} ${year}`,
    rent: "2,450.00",
    paidOn: `${year}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`,
    note: notes[i] ?? [],  // empty Note cells elsewhere
  };
});
export const leaseParagraphs = [
  "Dear tenant,",
  "This letter confirms the rent received for the lease of the apartment at unit 4B.",
  "Security deposit held: 4,900.00",
  "Pet deposit held: 350.00",
  "The table below lists each month of the lease term and the day its rent arrived.",
];
export const leaseClosing = ["Total rent received: 31,850.00", "Kind regards,", "The landlord"];

// ---- deck.pptx ----------------------------------------------------------------------------------
export const deckSlides = [
  { title: "Quarterly Review 2024", body: ["Finance team update"],
    notes: "Q3 revenue was 1,240,000 against a plan of 1,180,000." },
  { title: "Revenue by quarter", body: ["Q1 revenue 980,000", "Q2 revenue 1,105,000"],
    notes: "Q2 margin was 31.5% and Q1 margin was 28.2%." },
  { title: "Regional spend", table: [
      ["Region", "Q1", "Q2", "Q3"],
      ["North", "250,000", "250,000", "275,000"],
      ["South", "250,000", "180,500", "180,500"],
      ["West", "97,250", "97,250", "97,250"],
    ],
    notes: "North and South both spent 250,000 in Q1." },
  { title: "Headcount", body: ["Engineering 42", "Sales 23", "Operations 19"],
    notes: "Headcount grew to 84 from 71 during the year." },
  { title: "Next steps", body: ["Hire two analysts", "Renew the office lease"],
    notes: "Budget ask is 310,000 for next year." },
  // The same slide again, told differently in the notes.
  { title: "Next steps", body: ["Hire two analysts", "Renew the office lease"],
    notes: "Budget ask is 295,000 after the review." },
];

// ---- budget.xlsx --------------------------------------------------------------------------------
export const budgetHeader = ["Date", "Item", "Amount", "Qty", "Paid"];
export const budgetRows = [
  ["2024-03-02", "Printer paper", 24.99, 2, "Y"],
  ["2024-03-02", "Printer paper", 24.99, 2, "Y"],  // bought twice the same day
  ["2024-03-05", "Toner cartridge", 89.45, 1, "N"],
  ["2024-03-09", "Desk lamp", 38.75, 3, "Y"],
  ["2024-03-12", "Stapler", 12.49, 9, "N"],
  ["2024-03-15", "Notebooks", 6.25, 5, "Y"],
];
export const hiddenHeader = ["Vendor", "Credit line", "Terms"];
export const hiddenRows = [
  ["Paper Plus", 1500, "Net 30"],
  ["Ink World", 2750, "Net 45"],
  ["Lamp Depot", 825, "Net 15"],
];

// ---- statement.csv ------------------------------------------------------------------------------
export const statementLines = [
  "Date,Description,Amount,Type",
  "2024-04-01,PAYROLL DEPOSIT,3200.00,credit",
  "2024-04-02,RENT PAYMENT,-2450.00,debit",
  "2024-04-03,COFFEE SHOP,-4.75,debit",
  "2024-04-03,COFFEE SHOP,-4.75,debit",
  "2024-04-05,GROCERY STORE,-86.12,debit",
  "2024-04-09,ELECTRIC UTILITY,-71.40,debit",
  "2024-04-15,TRANSFER TO SAVINGS,-500.00,debit",
];

// ---- card.pdf -----------------------------------------------------------------------------------
// Each page holds two columns of label/amount rows. Previous 4,812.15 - 1,200.00 - 45.60 +
// 1,789.35 + 0.00 + 39.00 + 61.50 = 5,456.40; available credit 12,000.00 - 5,456.40 = 6,543.60.
export const cardPages = [
  {
    heading: "Card statement  May 2024",
    columns: [
      [
        ["Previous balance", "$4,812.15"],
        ["Payments", "-$1,200.00"],
        ["Other credits", "-$45.60"],
        ["Purchases", "+$1,789.35"],
        ["Balance transfers", "+$0.00"],
        ["Fees charged", "+$39.00"],
        ["Interest charged", "+$61.50"],
        ["New balance", "$5,456.40"],
      ],
      [
        ["Credit limit", "$12,000.00"],
        ["Available credit", "$6,543.60"],
        ["Cash access line", "$3,000.00"],
        ["Available for cash", "$3,000.00"],
        ["Minimum payment due", "$145.00"],
        ["Payment due date", "05/28/2024"],
        ["Days in billing cycle", "30"],
      ],
    ],
  },
  {
    heading: "Interest and fees",
    columns: [
      [
        ["Purchase APR", "24.99%"],
        ["Cash advance APR", "29.99%"],
        ["Balance subject to interest", "$2,952.80"],
        ["Late payment fee", "$39.00"],
        ["Foreign transaction fees", "$0.00"],
      ],
      [
        ["Total fees this period", "$39.00"],
        ["Total interest this period", "$61.50"],
        ["Fees year to date", "$117.00"],
        ["Interest year to date", "$184.20"],
        ["Rewards points earned", "1,789"],
      ],
    ],
  },
];

// ---- paystub (LibreOffice Writer: HTML to DOCX, DOCX to PDF; then cairo) ------------------------
// An earnings statement with the identifiers a pay stub carries. Each must come back hidden, in
// every format, while the pay rows keep every figure (three pay dates with the same amounts).
export const paystubIdentifiers = {
  ssn: "123-45-6789",
  bank_account: "000123456789",
  routing: "121000358",
  iban: "DE89 3704 0044 0532 0130 00",
  card: "4111 1111 1111 1111",
  drivers_license: "WDL-9X4B2",
  passport: "563829104",
};
export const paystubHeader = ["Pay date", "Gross", "Federal tax", "State tax", "Net pay"];
export const paystubRows = [
  ["2024-01-15", "3,250.00", "412.50", "180.25", "2,657.25"],
  ["2024-01-31", "3,250.00", "412.50", "180.25", "2,657.25"],
  ["2024-02-15", "3,250.00", "412.50", "180.25", "2,657.25"],
  ["2024-02-29", "3,400.00", "431.00", "188.60", "2,780.40"],
  ["Year to date", "13,150.00", "1,668.50", "729.35", "10,752.15"],
];
export const paystubParagraphs = [
  "Earnings Statement",
  "Employee: Maria Gonzalez, 1420 Alder Street, Portland, OR 97205",
  `SSN: ${paystubIdentifiers.ssn}`,
  `Direct deposit to account ${paystubIdentifiers.bank_account}, routing ` +
    `${paystubIdentifiers.routing}. IBAN ${paystubIdentifiers.iban}`,
  `Card on file: ${paystubIdentifiers.card}. Driver license ` +
    `${paystubIdentifiers.drivers_license}. Passport ${paystubIdentifiers.passport}.`,
];

// ---- ledger (LibreOffice Calc: CSV to XLSX and to PDF) -----------------------------------------
// Calc reads the amounts as numbers and shows them as such: -42.10 comes back as -42.1.
export const ledgerIban = "GB82 WEST 1234 5698 7654 32";
export const ledgerHeader = ["Date", "Payee", "Category", "Amount"];
export const ledgerRows = [
  ["2024-03-01", "City Water", "Utilities", "-42.10"],
  ["2024-03-01", "City Water", "Utilities", "-42.10"],
  ["2024-03-02", "Acme Grocer", "Food", "-118.37"],
  ["2024-03-05", "Employer Inc", "Salary", "4100.00"],
  ["2024-03-05", "Employer Inc", "Salary", "4100.00"],
  ["2024-03-09", "Acme Grocer", "Food", "-118.37"],
  ["2024-03-12", "Dr. Patel", "Medical", "-250.00"],
  ["2024-03-20", `Transfer IBAN ${ledgerIban}`, "Savings", "-1000.00"],
];
export const ledgerShown = ledgerRows.map(([d, p, c, amount]) => [d, p, c, String(Number(amount))]);

// Every string each producer writes, in the form a reader shows it (dates as yyyy-mm-dd, numbers
// as JavaScript prints them), so the checker can count what the source holds.
export const writtenTexts = {
  "receipt.txt": receiptLines,
  "lease.docx": [
    ...leaseParagraphs,
    ...leaseRows.flatMap((r) => [r.month, r.rent, r.paidOn, ...r.note]),
    ...leaseClosing,
  ],
  "deck.pptx": deckSlides.flatMap((s) => [
    s.title, ...(s.body ?? []), ...(s.table ?? []).flat(), s.notes,
  ]),
  "budget.xlsx": [...budgetHeader, ...budgetRows.flat(), ...hiddenHeader, ...hiddenRows.flat()].map(
    String,
  ),
  "statement.csv": statementLines,
  "card.pdf": cardPages.flatMap((p) => [p.heading, ...p.columns.flat(2)]),
  "paystub.docx": [...paystubParagraphs, ...paystubHeader, ...paystubRows.flat()],
  "ledger.xlsx": [...ledgerHeader, ...ledgerShown.flat()],
};
// The same text through other producers.
writtenTexts["paystub.pdf"] = writtenTexts["paystub.docx"];
writtenTexts["paystub-cairo.pdf"] = writtenTexts["paystub.docx"];
writtenTexts["ledger.pdf"] = writtenTexts["ledger.xlsx"];

// ---- writers ------------------------------------------------------------------------------------

function writeReceipt(dir) {
  writeFileSync(join(dir, "receipt.txt"), receiptLines.join("\n") + "\n");
}

async function writeLease(dir) {
  const { Document, Packer, Paragraph, Table, TableRow, TableCell, TextRun, WidthType } = docx;
  const cell = (paragraphs, bold = false) =>
    new TableCell({
      children: (paragraphs.length ? paragraphs : [""]).map(
        (text) => new Paragraph({ children: [new TextRun({ text, bold })] }),
      ),
    });
  const table = new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    rows: [
      new TableRow({ children: ["Month", "Rent", "Paid on", "Note"].map((h) => cell([h], true)) }),
      ...leaseRows.map(
        (r) =>
          new TableRow({ children: [cell([r.month]), cell([r.rent]), cell([r.paidOn]), cell(r.note)] }),
      ),
    ],
  });
  const paragraph = (text) => new Paragraph({ children: [new TextRun(text)] });
  const doc = new Document({
    sections: [
      {
        children: [
          ...leaseParagraphs.map(paragraph),
          table,
          ...leaseClosing.map(paragraph),
        ],
      },
    ],
  });
  writeFileSync(join(dir, "lease.docx"), await Packer.toBuffer(doc));
}

async function writeDeck(dir) {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  for (const s of deckSlides) {
    const slide = pptx.addSlide();
    slide.addText(s.title, { x: 0.5, y: 0.3, w: 12, h: 0.8, fontSize: 28, bold: true });
    if (s.body) {
      slide.addText(
        s.body.map((text) => ({ text, options: { bullet: true, breakLine: true } })),
        { x: 0.5, y: 1.4, w: 12, h: 4, fontSize: 18 },
      );
    }
    if (s.table) {
      slide.addTable(
        s.table.map((row) => row.map((text) => ({ text }))),
        { x: 0.5, y: 1.4, w: 10, fontSize: 14, border: { type: "solid", pt: 1, color: "999999" } },
      );
    }
    slide.addNotes(s.notes);
  }
  writeFileSync(join(dir, "deck.pptx"), await pptx.write({ outputType: "nodebuffer" }));
}

async function writeBudget(dir) {
  const workbook = new ExcelJS.Workbook();
  workbook.creator = "budget";
  const sheet = workbook.addWorksheet("Purchases");
  sheet.addRow(budgetHeader);
  for (const [date, ...rest] of budgetRows) {
    // Dates as real date cells, the way a person's spreadsheet holds them.
    const row = sheet.addRow([new Date(`${date}T00:00:00Z`), ...rest]);
    row.getCell(1).numFmt = "yyyy-mm-dd";
  }
  sheet.getColumn(3).numFmt = "0.00";
  const hidden = workbook.addWorksheet("Vendors", { state: "hidden" });
  hidden.addRow(hiddenHeader);
  for (const row of hiddenRows) hidden.addRow(row);
  await workbook.xlsx.writeFile(join(dir, "budget.xlsx"));
}

function writeStatement(dir) {
  writeFileSync(join(dir, "statement.csv"), statementLines.join("\r\n") + "\r\n");
}

async function writeCard(dir) {
  const doc = new PDFDocument({ size: "LETTER", margin: 50, autoFirstPage: false });
  const out = createWriteStream(join(dir, "card.pdf"));
  const done = new Promise((resolve, reject) => {
    out.on("finish", resolve);
    out.on("error", reject);
  });
  doc.pipe(out);
  const columnX = [[50, 190], [320, 460]];  // [label x, amount x] per column
  for (const page of cardPages) {
    doc.addPage();
    doc.font("Helvetica-Bold").fontSize(16).text(page.heading, 50, 50, { lineBreak: false });
    doc.font("Helvetica").fontSize(10);
    page.columns.forEach((rows, c) => {
      const [labelX, amountX] = columnX[c];
      // Labels first, then amounts, as statement generators draw them: reading order must come
      // from the positions, not from the order of the drawing calls.
      rows.forEach(([label], i) => doc.text(label, labelX, 100 + i * 22, { lineBreak: false }));
      rows.forEach(([, amount], i) =>
        doc.text(amount, amountX, 100 + i * 22, { width: 90, align: "right", lineBreak: false }),
      );
    });
  }
  doc.end();
  await done;
}

// The sources LibreOffice converts (run_producers.sh runs it): a pay stub as HTML, a ledger as CSV.
function writeLibreOfficeSources(dir) {
  const escape = (t) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  const cells = (row, tag) => row.map((c) => `<${tag}>${escape(c)}</${tag}>`).join("");
  const [heading, ...paragraphs] = paystubParagraphs;
  const html = [
    "<html><body>",
    `<h1>${escape(heading)}</h1>`,
    ...paragraphs.slice(0, -1).map((p) => `<p>${escape(p)}</p>`),
    '<table border="1">',
    `<tr>${cells(paystubHeader, "th")}</tr>`,
    ...paystubRows.map((row) => `<tr>${cells(row, "td")}</tr>`),
    "</table>",
    `<p>${escape(paragraphs.at(-1))}</p>`,
    "</body></html>",
  ];
  writeFileSync(join(dir, "paystub.html"), html.join("\n") + "\n");
  writeFileSync(join(dir, "ledger.csv"),
    [ledgerHeader, ...ledgerRows].map((r) => r.join(",")).join("\n") + "\n");
}

export async function makeDocuments(dir, sources) {
  if (sources) writeLibreOfficeSources(sources);
  writeReceipt(dir);
  writeStatement(dir);
  await writeLease(dir);
  await writeDeck(dir);
  await writeBudget(dir);
  await writeCard(dir);
  // A file named like a document that no reader can open.
  writeFileSync(join(dir, "broken.docx"), "PK\u0003\u0004 this is not a zip archive at all\n");
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [dir, sources] = process.argv.slice(2);
  if (!dir) {
    console.error("usage: node make_documents.mjs DIR [SOURCES_DIR]");
    process.exit(2);
  }
  await makeDocuments(dir, sources);
}
