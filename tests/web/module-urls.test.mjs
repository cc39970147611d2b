// Every page module is imported by one exact URL wherever it is imported. The browser keys modules by
// their full URL, query included, so "./page.mjs" beside "./page.mjs?v=media4" would load a second
// instance with its own state. Covers the document, the page modules and the host page modules (served
// beside them under /desktop/), lazy imports included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
const folders = ['web', 'web/desktop'];
const specifiers = {
  mjs: /(?:^|[\s;])import\s*['"]([^'"]+)['"]|(?:^|[\s;])(?:import|export)\s[^'";]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  html: /<script\b[^>]*\bsrc="([^"]+)"/g,
};

// Where each module specifier of `text` points, resolved as the desktop window resolves it.
function moduleUrls(text, kind) {
  const base = 'http://127.0.0.1/desktop/';
  return [...text.matchAll(specifiers[kind])].map((m) => new URL(m.slice(1).find(Boolean), base));
}

function importsByPath() {
  const byPath = new Map();   // served path → Map(full URL → importing files)
  for (const folder of folders) {
    for (const name of readdirSync(root + folder).filter((n) => /\.(mjs|html)$/.test(n))) {
      const text = readFileSync(`${root}${folder}/${name}`, 'utf8');
      for (const url of moduleUrls(text, name.slice(name.lastIndexOf('.') + 1))) {
        const urls = byPath.get(url.pathname) ?? new Map();
        byPath.set(url.pathname, urls);
        urls.set(url.href, [...(urls.get(url.href) ?? []), `${folder}/${name}`]);
      }
    }
  }
  return byPath;
}

test('the scan finds every kind of import', () => {
  const text = `import { a } from './a.mjs?v=media4';\nimport {\n  b,\n  c,\n} from "./b.mjs";\n` +
    `export { d } from './d.mjs?v=media4';\nimport './e.mjs';\nconst f = await import('./f.mjs');\n` +
    `$('manual-import').value = 'x';\n`;
  assert.deepEqual(moduleUrls(text, 'mjs').map((u) => u.pathname + u.search),
    ['/desktop/a.mjs?v=media4', '/desktop/b.mjs', '/desktop/d.mjs?v=media4', '/desktop/e.mjs', '/desktop/f.mjs']);
  const page = '<input id="manual-import">\n<script type="module" src="./g.mjs?v=media4"></script>';
  assert.deepEqual(moduleUrls(page, 'html').map((u) => u.pathname + u.search), ['/desktop/g.mjs?v=media4']);
});

// The URLs other pages and the host page rely on to share the document's instances.
const fixed = {
  'app.mjs': './app.mjs?v=media4',
  'transport.mjs': './transport.mjs?v=media4',
  'files.mjs': './files.mjs',
  'manual.mjs': './manual.mjs?v=media4',
};

test('each page module has one URL everywhere, and exists', () => {
  const byPath = importsByPath();
  for (const [name, url] of Object.entries(fixed)) {
    const expected = new URL(url, 'http://127.0.0.1/desktop/').href;
    assert.deepEqual([...(byPath.get(`/desktop/${name}`)?.keys() ?? [])], [expected], name);
  }
  for (const [path, urls] of byPath) {
    const spellings = [...urls].map(([url, files]) => `${url} (${files.join(', ')})`);
    assert.equal(urls.size, 1, `${path} is imported under several URLs: ${spellings.join('; ')}`);
    const name = path.replace('/desktop/', '');
    assert.ok(folders.some((folder) => existsSync(`${root}${folder}/${name}`)), `${path} names no page file`);
  }
});

// Which served paths each served path imports, static and lazy imports alike.
function importGraph() {
  const graph = new Map();
  for (const folder of folders) {
    for (const name of readdirSync(root + folder).filter((n) => n.endsWith('.mjs'))) {
      const text = readFileSync(`${root}${folder}/${name}`, 'utf8');
      graph.set(`/desktop/${name}`, new Set(moduleUrls(text, 'mjs').map((url) => url.pathname)));
    }
  }
  return graph;
}

test('no page module imports itself back through others', () => {
  const graph = importGraph();
  const done = new Set();
  const walk = (path, trail) => {
    if (trail.includes(path)) assert.fail(`import cycle: ${[...trail.slice(trail.indexOf(path)), path].join(' → ')}`);
    if (done.has(path)) return;
    for (const next of graph.get(path) ?? []) walk(next, [...trail, path]);
    done.add(path);
  };
  for (const path of graph.keys()) walk(path, []);
});
