// axe-core in a page: evaluated through the protocol (the pages' script policy does not cover that), and the
// violations found in the whole document as "rule: targets" lines, none when the page passes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
}

// Asserts that axe finds nothing in the page's present state, named in the failure.
export async function assertNoViolations(page, state) {
  assert.deepEqual(await axeViolations(page), [], `axe in state ${state}`);
}
