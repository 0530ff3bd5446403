// Writes the documents behind the faults real files showed (long decimals, rows of zeros, braces
// around figures, repeated lines and slides holding numbers, header-only columns, several sheets,
// a password-protected package) with the producers people use. check_edge_answers.py reads them
// back through the program. Run: node edge_documents.mjs DIR
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(import.meta.url);
const docx = require("docx");
const PptxGenJS = require("pptxgenjs");
const ExcelJS = require("exceljs");

// Sines of whole degrees: every double carries 16 or 17 significant digits.
export const sines = Array.from({ length: 12 }, (_, i) => Math.sin(((i + 1) * Math.PI) / 180));
export const zeroRows = 40;
export const splits = [["North", 725], ["South", 1250.5], ["East", 0]];
export const csvValues = ["4.230785", "0.30000000000000004", "2.9999999999999996", "1.5E-7",
  "-0.0", "12.50%", "1234567.891011"];
export const repeatedParagraph = "Монтаж оборудования (5)";
export const setSentence = "The set {7, 8, 9} has three members.";
export const slideTitle = "3 Research Questions";

async function writeWorkbook(dir) {
  const book = new ExcelJS.Workbook();
  const data = book.addWorksheet("Angles");
  data.addRow(["Degrees", "Sine", "Fee", "Comment"]);
  sines.forEach((s, i) => data.addRow([i + 1, s, 0]));
  for (let i = 0; i < zeroRows; i++) data.addRow([0, 0, 0]);
  const rate = data.addRow(["Rate", 0.125]);
  rate.getCell(2).numFmt = "0.00%";
  const second = book.addWorksheet("Splits");
  second.addRow(["Region", "Share"]);
  splits.forEach((r) => second.addRow(r));
  await book.xlsx.writeFile(join(dir, "angles.xlsx"));
}

function writeCSV(dir) {
  const rows = [["Name", "Value"], ...csvValues.map((v, i) => [`row${i + 1}`, v]),
    ["zero", "0"], ["zero", "0"]];
  writeFileSync(join(dir, "values.csv"), rows.map((r) => r.join(",")).join("\n") + "\n");
}

async function writeDocument(dir) {
  const { Document, Packer, Paragraph } = docx;
  const paragraphs = [setSentence, repeatedParagraph, "Between the repeats.", repeatedParagraph,
    "And once more:", repeatedParagraph, "Closing line."];
  const doc = new Document({
    sections: [{ children: paragraphs.map((text) => new Paragraph({ text })) }],
  });
  writeFileSync(join(dir, "repeats.docx"), await Packer.toBuffer(doc));
}

async function writeDeck(dir) {
  const pptx = new PptxGenJS();
  for (let i = 0; i < 4; i++) {
    const slide = pptx.addSlide();
    slide.addText(slideTitle, { x: 0.5, y: 0.5, w: 8, h: 1, fontSize: 28 });
  }
  writeFileSync(join(dir, "repeats.pptx"), await pptx.write({ outputType: "nodebuffer" }));
}

// An OLE compound file (version 3, 512-byte sectors) holding the two streams Office writes when a
// file is saved with a password: EncryptionInfo and EncryptedPackage, each in regular sectors.
export function compoundFile() {
  const sector = 512, streamBytes = 4096, streamSectors = streamBytes / sector;
  const free = 0xffffffff, end = 0xfffffffe, fatSector = 0xfffffffd;
  // Sector 0: the FAT; 1: the directory; 2..9: EncryptionInfo; 10..17: EncryptedPackage.
  const sectors = 2 + 2 * streamSectors;
  const file = Buffer.alloc(sector * (1 + sectors));
  const header = file.subarray(0, sector);
  Buffer.from("d0cf11e0a1b11ae1", "hex").copy(header, 0);
  header.writeUInt16LE(0x3e, 24);      // minor version
  header.writeUInt16LE(3, 26);         // major version
  header.writeUInt16LE(0xfffe, 28);    // little-endian
  header.writeUInt16LE(9, 30);         // 512-byte sectors
  header.writeUInt16LE(6, 32);         // 64-byte mini sectors
  header.writeUInt32LE(1, 44);         // FAT sectors
  header.writeUInt32LE(1, 48);         // first directory sector
  header.writeUInt32LE(4096, 56);      // mini stream cutoff
  header.writeUInt32LE(end, 60);       // no mini FAT
  header.writeUInt32LE(end, 68);       // no DIFAT sectors
  for (let i = 0; i < 109; i++) header.writeUInt32LE(i === 0 ? 0 : free, 76 + 4 * i);
  const at = (n) => sector * (1 + n);
  const fat = file.subarray(at(0), at(1));
  for (let i = 0; i < sector / 4; i++) fat.writeUInt32LE(free, 4 * i);
  fat.writeUInt32LE(fatSector, 0);
  fat.writeUInt32LE(end, 4);
  for (const first of [2, 2 + streamSectors]) {
    for (let k = 0; k < streamSectors; k++) {
      fat.writeUInt32LE(k + 1 < streamSectors ? first + k + 1 : end, 4 * (first + k));
    }
  }
  const entry = (index, name, type, start, size, child = free, right = free) => {
    const e = file.subarray(at(1) + 128 * index, at(1) + 128 * (index + 1));
    const utf16 = Buffer.from(name + "\0", "utf16le");
    utf16.copy(e, 0);
    e.writeUInt16LE(utf16.length, 64);
    e[66] = type;  // 5 root, 2 stream
    e[67] = 1;     // black
    e.writeUInt32LE(free, 68);
    e.writeUInt32LE(right, 72);
    e.writeUInt32LE(child, 76);
    e.writeUInt32LE(start, 116);
    e.writeUInt32LE(size, 120);
  };
  entry(0, "Root Entry", 5, end, 0, 1);
  entry(1, "EncryptionInfo", 2, 2, streamBytes, free, 2);
  entry(2, "EncryptedPackage", 2, 2 + streamSectors, streamBytes);
  for (let i = 3; i < 4; i++) {
    const e = file.subarray(at(1) + 128 * i, at(1) + 128 * (i + 1));
    e.writeUInt32LE(free, 68);
    e.writeUInt32LE(free, 72);
    e.writeUInt32LE(free, 76);
  }
  // The package itself: its size, then bytes that are no zip.
  file.writeBigUInt64LE(123456n, at(2 + streamSectors));
  return file;
}

export async function makeEdgeDocuments(dir) {
  await writeWorkbook(dir);
  writeCSV(dir);
  await writeDocument(dir);
  await writeDeck(dir);
  writeFileSync(join(dir, "locked.docx"), compoundFile());
  writeFileSync(join(dir, "locked.xlsx"), compoundFile());
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (!process.argv[2]) {
    console.error("usage: node edge_documents.mjs DIR");
    process.exit(2);
  }
  await makeEdgeDocuments(process.argv[2]);
}
