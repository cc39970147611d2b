// The relay's downloads (-downloads DIR) against the real program and real files: the /windows/ page lists
// the installers of the folder with version, size and SHA-256; the files come whole or in byte ranges; no
// other file of the folder, nothing outside it (by a path or by a symbolic link), no listing besides. Without
// the option /windows/ is the site's 404 as before.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { request } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { http, runSignal, startSignal } from '../support/signal.mjs';

// One request with the path exactly as given (no normalisation by the client); the body as bytes.
function raw(origin, method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(origin + '/', { method, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

test('downloads on the relay', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-downloads-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-outside-'));
  t.after(() => { fs.rmSync(dir, { recursive: true, force: true }); fs.rmSync(outside, { recursive: true, force: true }); });
  // Two installers (the older one small), and what a folder may hold beside them.
  const newer = randomBytes(300000), older = randomBytes(1000);
  fs.writeFileSync(path.join(dir, 'Korvelin-0.10.0.msi'), newer);
  fs.writeFileSync(path.join(dir, 'Korvelin-0.9.2.msi'), older);
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'operator notes');
  fs.writeFileSync(path.join(dir, 'Korvelin-0.3.0.msi.part'), 'half a download');
  fs.mkdirSync(path.join(dir, 'Korvelin-1.0.0.msi'));  // a folder with an installer's name
  fs.writeFileSync(path.join(outside, 'secret.msi'), 'not for the web');
  fs.writeFileSync(path.join(outside, 'Korvelin-9.9.9.msi'), 'outside the folder');
  // A link with an installer's name that leads out of the folder. Wine shows a Unix link as the file it
  // leads to, so the Windows build under Wine cannot be shown one: there the case is left out.
  const links = !process.env.KORVELIN_SIGNAL_WINDOWS;
  if (links) fs.symlinkSync(path.join(outside, 'Korvelin-9.9.9.msi'), path.join(dir, 'Korvelin-2.0.0.msi'));

  const signal = await startSignal({ args: ['-downloads', dir] });
  t.after(() => signal.stop());
  const get = (target, headers) => raw(signal.origin, 'GET', target, headers);

  await t.test('the page lists the installers, newest first, with version, size and SHA-256', async () => {
    const page = await get('/windows/');
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.headers['x-content-type-options'], 'nosniff');
    assert.match(page.headers['content-security-policy'], /default-src 'none'/);
    const html = page.body.toString('utf8');
    // In the pages' style: their stylesheet and mark, relative to the page.
    assert.match(html, /<link rel="stylesheet" href="\.\.\/style\.css">/);
    assert.match(html, /Windows 下载与说明/);
    const rows = [...html.matchAll(/<tr><td><a href="([^"]+)" download>[^<]+<\/a><\/td><td>([^<]+)<\/td><td>[^<]+<br><small>(\d+) 字节<\/small><\/td><td><code>([0-9a-f]{64})<\/code><\/td><\/tr>/g)]
      .map((m) => m.slice(1));
    assert.deepEqual(rows, [
      ['Korvelin-0.10.0.msi', '0.10.0', String(newer.length), sha256(newer)],
      ['Korvelin-0.9.2.msi', '0.9.2', String(older.length), sha256(older)],
    ]);
    for (const name of ['notes.txt', '.part', 'Korvelin-1.0.0', 'Korvelin-2.0.0', 'Korvelin-9.9.9']) assert.ok(!html.includes(name), name);
    // The page's own stylesheet is the site's.
    assert.equal((await get('/style.css')).status, 200);
    // "/windows" leads to the page.
    const bare = await get('/windows');
    assert.equal(bare.status, 301);
    assert.equal(bare.headers.location, '/windows/');
  });

  await t.test('an installer whole, in one range and in several, and as HEAD', async () => {
    const whole = await get('/windows/Korvelin-0.10.0.msi');
    assert.equal(whole.status, 200);
    assert.ok(whole.body.equals(newer));
    assert.equal(whole.headers['content-type'], 'application/x-msi');
    assert.equal(whole.headers['content-disposition'], 'attachment; filename="Korvelin-0.10.0.msi"');
    assert.equal(whole.headers['accept-ranges'], 'bytes');

    const cases = [
      ['bytes=0-99', 0, 100],
      ['bytes=299900-', 299900, 100],
      ['bytes=-10', newer.length - 10, 10],
      ['bytes=1000-999999', 1000, newer.length - 1000],
    ];
    for (const [range, start, length] of cases) {
      const part = await get('/windows/Korvelin-0.10.0.msi', { Range: range });
      assert.equal(part.status, 206, range);
      assert.equal(part.headers['content-range'], `bytes ${start}-${start + length - 1}/${newer.length}`, range);
      assert.ok(part.body.equals(newer.subarray(start, start + length)), range);
    }
    const none = await get('/windows/Korvelin-0.10.0.msi', { Range: `bytes=${newer.length}-` });
    assert.equal(none.status, 416);
    assert.equal(none.headers['content-range'], `bytes */${newer.length}`);
    const multi = await get('/windows/Korvelin-0.9.2.msi', { Range: 'bytes=0-1,10-12' });
    assert.equal(multi.status, 206);
    assert.match(multi.headers['content-type'], /^multipart\/byteranges; boundary=/);
    const text = multi.body.toString('latin1');
    assert.ok(text.includes(older.subarray(0, 2).toString('latin1')) && text.includes(older.subarray(10, 13).toString('latin1')));

    const head = await raw(signal.origin, 'HEAD', '/windows/Korvelin-0.9.2.msi');
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(older.length));
    assert.equal(head.body.length, 0);
  });

  await t.test('nothing else: other files, paths out of the folder, links, other methods', async () => {
    const refused = [
      '/windows/notes.txt',
      '/windows/Korvelin-0.3.0.msi.part',
      '/windows/Korvelin-1.0.0.msi',     // a folder
      ...(links ? ['/windows/Korvelin-2.0.0.msi'] : []),  // a link out of the folder
      '/windows/Korvelin-3.0.0.msi',     // not there
      '/windows/Korvelin-1.0.0.msi/x',
      '/windows/%2e%2e/' + path.basename(outside) + '/secret.msi',
      '/windows/..%2f' + path.basename(outside) + '%2fKorvelin-9.9.9.msi',
      '/windows/%2fetc%2fpasswd',
      '/windows/..%5c' + path.basename(outside) + '%5cKorvelin-9.9.9.msi',  // a Windows separator
      '/windows/Korvelin-0.9.2.msi%00.txt',
    ];
    for (const target of refused) {
      const r = await get(target);
      // A path that is not clean is first redirected to its clean form, which lies outside /windows/.
      if (r.status === 301) {
        assert.ok(!r.headers.location.startsWith('/windows/'), `${target} -> ${r.headers.location}`);
        assert.equal((await get(r.headers.location)).status, 404, r.headers.location);
      } else {
        assert.equal(r.status, 404, target);
      }
      assert.ok(!r.body.toString('latin1').includes('outside the folder') && !r.body.includes('operator notes'), target);
    }
    const traversal = await get('/windows/../../' + path.basename(outside) + '/secret.msi');
    assert.notEqual(traversal.status, 200);
    assert.ok(!traversal.body.toString('utf8').includes('not for the web'));
    // Only GET and HEAD reach the downloads; a POST gets the site's answer for a path it does not have.
    const post = await http(signal.origin, 'POST', '/windows/Korvelin-0.9.2.msi');
    assert.equal(post.status, 404);
  });

  await t.test('a file added to or removed from the folder shows at the next look', async () => {
    const later = randomBytes(5000);
    fs.writeFileSync(path.join(dir, 'Korvelin-0.11.0.msi'), later);
    fs.rmSync(path.join(dir, 'Korvelin-0.9.2.msi'));
    const html = (await get('/windows/')).body.toString('utf8');
    assert.ok(html.includes(sha256(later)) && !html.includes('Korvelin-0.9.2.msi'));
    assert.ok((await get('/windows/Korvelin-0.11.0.msi')).body.equals(later));
    assert.equal((await get('/windows/Korvelin-0.9.2.msi')).status, 404);
  });
});

test('downloads: without the option /windows/ is the site\'s 404; a folder that is not one is refused', async (t) => {
  const signal = await startSignal();
  t.after(() => signal.stop());
  const page = await http(signal.origin, 'GET', '/windows/');
  assert.equal(page.status, 404);
  assert.equal(page.body, '404 page not found\n');

  const file = path.join(os.tmpdir(), `kv-not-a-folder-${process.pid}`);
  fs.writeFileSync(file, '');
  t.after(() => fs.rmSync(file, { force: true }));
  for (const arg of [file, path.join(os.tmpdir(), 'kv-no-such-folder-' + process.pid)]) {
    const r = await runSignal(['-downloads', arg]);
    assert.equal(r.code, 2, arg);
    assert.match(r.stderr, /for flag -downloads: not a folder/);
  }
});
