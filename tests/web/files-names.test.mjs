// File names offered over the file channel are cleaned before they are shown or used for saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cleanName } from '../../web/files.mjs';

test('cleanName', () => {
  const cases = [
    ['report.pdf', 'report.pdf'],
    ['a/b:c?.txt', 'a_b_c_.txt'],
    ['<>:"/\\|?*', '_________'],
    ['\u0000\u0001\u001f\u007f', '____'],
    ['\u0020name\u0020', 'name'],
    ['   ', '文件'],
    ['', '文件'],
    ['\t\n', '__'],
    ['evil\u202egpj.exe', 'evil_gpj.exe'],
    ['\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069', '________'],
    ['\u2065\u206a\u2061ok', '\u2065\u206a\u2061ok'],
    ['x'.repeat(300), 'x'.repeat(180)],
    [' '.repeat(179) + 'ab', 'a'],
    ['文'.repeat(200), '文'.repeat(180)],
    // A cut never splits a character outside the basic plane.
    ['😀'.repeat(200), '😀'.repeat(180)],
    ['名字 with space.txt', '名字 with space.txt'],
    // Direction marks, and the trailing dots and spaces Windows would drop when saving.
    ['invoice\u200ffdp.exe', 'invoice_fdp.exe'],
    ['\u200eleft\u200e', '_left_'],
    ['report.exe.', 'report.exe'],
    ['report.exe . . ', 'report.exe'], ['tab\t.', 'tab_'],
    ['...', '文件'],
    [' . ', '文件'],
    ['.profile', '.profile'],
    ['a..b', 'a..b'],
    ['x'.repeat(179) + '.y', 'x'.repeat(179)],
    // C1 controls, the Arabic letter mark, zero-width characters, line and paragraph separators and the
    // byte order mark, each between two letters and at either end (where trimming would otherwise eat
    // the separators and the mark); their neighbours stay.
    ...['\u0080', '\u0085', '\u009b', '\u009f', '\u061c', '\u200b', '\u200c', '\u200d', '\u2060', '\u2028',
      '\u2029', '\ufeff'].flatMap((c) => [[`a${c}b`, 'a_b'], [`${c}a${c}`, '_a_']]),
    ['a\u007e\u00a0\u00a1\u061b\u061d\u200a\u2027\u202f\u205f\u2061\ufe0f\ufefe', 'a\u007e\u00a0\u00a1\u061b\u061d\u200a\u2027\u202f\u205f\u2061\ufe0f\ufefe'],
    // An invisible character no longer makes a look-alike of another name.
    ['setup\u200b.exe', 'setup_.exe'],
    ['\ufeffreport.pdf', '_report.pdf'],
  ];
  for (const [input, expected] of cases) assert.equal(cleanName(input), expected, JSON.stringify(input));
});

test('cleanName is idempotent, as the receiver cleans again', () => {
  for (const input of ['a/b:c?.txt', ' x ', '\u2028 \u0085',  'y'.repeat(500), '\u202e', ' '.repeat(179) + 'ab  c', 'a. .', 'x'.repeat(179) + ' .z']) {
    assert.equal(cleanName(cleanName(input)), cleanName(input));
  }
});
