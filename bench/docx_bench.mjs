// mammoth's extractRawText on one DOCX in this process: best wall time of three after a warm-up
// read, so that neither node's start nor the first compilation counts.
// Usage: node docx_bench.mjs <file.docx>
import { readFile } from 'node:fs/promises';
import mammoth from 'mammoth';

const buffer = await readFile(process.argv[2]);
let text = '';
let best = Infinity;
for (let run = 0; run < 4; ++run) {
  const start = process.hrtime.bigint();
  text = (await mammoth.extractRawText({ buffer })).value;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (run > 0) best = Math.min(best, seconds);
}
console.log(`seconds ${best.toFixed(3)} text ${text.length}`);
