// The Windows installer under Wine's msiexec: built by packaging/windows/build-msi.sh, signed with a throwaway
// certificate and verified, installed per user, the installed program started from its shortcut and (in the
// scripted build) driven, an upgrade from an
// earlier version that keeps the pairing profile, and an uninstall that takes exactly what was installed.
// The installed program of the upgrade case is the scripted build (it hands its window address over like
// the other Wine tests); the package around it is the same.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { build, DesktopRun, probe, root, scriptedProgram, until, wineRun, winePrefix, windowsPath } from '../support/wine-desktop.mjs';

const run = promisify(execFile);
const korvelin = path.join(build, 'src/desktop/Korvelin.exe');
const buildMsi = path.join(root, 'packaging/windows/build-msi.sh');
const version = /project\(korvelin VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'))[1];

const wine = (...args) => run(wineRun, [`--prefix=${winePrefix}`, ...args], { encoding: 'utf8' });
const msiexec = (...args) => wine('msiexec', ...args, '/qn');
// The Wine user's folder in the prefix (the prefix exists once any Wine program has run in it).
const userFolder = async () => {
  await wine('cmd.exe', '/c', 'exit');
  const users = path.join(winePrefix, 'drive_c/users');
  const name = fs.readdirSync(users).find((u) => u !== 'Public' && fs.statSync(path.join(users, u)).isDirectory());
  return path.join(users, name);
};

// A registry key's values as reg query prints them, or null when the key does not exist.
async function regValues(key) {
  try {
    const { stdout } = await wine('reg', 'query', key);
    const values = {};
    for (const line of stdout.split(/\r?\n/)) {
      const m = /^\s+(\S+)\s+REG_\w+\s*(.*)$/.exec(line);
      if (m) values[m[1]] = m[2];
    }
    return values;
  } catch {
    return null;
  }
}

// The product code of a package, from its Property table.
async function productCode(msi) {
  const { stdout } = await run('msiinfo', ['export', msi, 'Property'], { encoding: 'utf8' });
  return /^ProductCode\t(\{[0-9A-F-]+\})/m.exec(stdout)[1];
}
const uninstallKey = (code) => `HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${code}`;
// Windows Installer's packed form of a product code (its registration keys): each group reversed, the last
// two groups byte by byte.
const packed = (code) => {
  const g = code.slice(1, -1).split('-');
  const swap = (s) => s.match(/../g).map((b) => b[1] + b[0]).join('');
  return [...g[0]].reverse().join('') + [...g[1]].reverse().join('') + [...g[2]].reverse().join('') + swap(g[3] + g[4]);
};

// The processes of this prefix that run the installed program (Wine names them by their Windows path).
function installedProcesses() {
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (/\\Programs\\Korvelin\\Korvelin\.exe$/i.test(command) && env.includes(`WINEPREFIX=${winePrefix}`)) pids.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

// Every file and folder below a folder, as relative paths (Wine's temporary files left out).
function tree(dir, skip = []) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = path.join(rel, e.name);
      if (skip.some((s) => r === s || r.startsWith(s + '/'))) continue;
      out.push(r);
      if (e.isDirectory()) walk(r);
    }
  };
  if (fs.existsSync(dir)) walk('');
  return out.sort();
}

test('the Windows installer, signed, under Wine', async (t) => {
  for (const f of [korvelin, scriptedProgram, wineRun]) assert.ok(fs.existsSync(f), `missing ${f}`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-msi-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const cert = path.join(work, 'cert.pem'), key = path.join(work, 'key.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=Korvelin throwaway signing', '-addext', 'extendedKeyUsage=codeSigning']);
  const msi = async (dir, exe, v, ...more) =>
    (await run(buildMsi, ['--exe', exe, '--version', v, '--out', path.join(work, dir), ...more],
      { encoding: 'utf8' })).stdout.trim();
  const signed = await msi('signed', korvelin, version, '--sign-cert', cert, '--sign-key', key);
  assert.equal(path.basename(signed), `Korvelin-${version}.msi`);

  const user = await userFolder();
  const local = path.join(user, 'AppData/Local'), roaming = path.join(user, 'AppData/Roaming');
  const installed = path.join(local, 'Programs/Korvelin/Korvelin.exe');
  const link = path.join(roaming, 'Microsoft/Windows/Start Menu/Programs/沃岚.lnk');
  const profile = path.join(local, 'Korvelin/pairing.dat');
  // What the package may touch: the user's folders and the system's cache of installed packages. The
  // program's own data folders (profile, WebView2) are left out: the program, not the package, makes them.
  const skip = ['Local/Temp', 'Local/Korvelin', 'Roaming/Korvelin'];
  // %LOCALAPPDATA%\Programs is the system's folder of per-user programs, which the package uses but does not
  // own (it stays after an uninstall); it is there before, as on any Windows where such a program was installed.
  fs.mkdirSync(path.join(local, 'Programs'), { recursive: true });
  // The same holds for %APPDATA%\Microsoft\Installer, the installer's own per-user cache (the product's icon
  // lives in a folder of its own below it, which must go): a fresh prefix has it only after its first install.
  fs.mkdirSync(path.join(roaming, 'Microsoft/Installer'), { recursive: true });
  const snapshot = () => [...tree(path.join(user, 'AppData'), skip),
    ...tree(path.join(winePrefix, 'drive_c/windows/Installer')).map((p) => 'Installer/' + p)];
  // A package left installed by an interrupted run would make this one an upgrade: every Korvelin in the
  // installed-programs list goes first, and each case takes its own package away again however it ends.
  const listed = async () => {
    const { stdout } = await wine('reg', 'query', uninstallKey('').slice(0, -1));
    const codes = stdout.split(/\r?\n/).map((l) => /\\(\{[0-9A-F-]+\})$/.exec(l.trim())?.[1]).filter(Boolean);
    const ours = [];
    for (const code of codes) if ((await regValues(uninstallKey(code)))?.DisplayName === 'Korvelin') ours.push(code);
    return ours;
  };
  for (const code of await listed()) await msiexec('/x', code);
  const removeAfter = (t2, ...packages) =>
    t2.after(async () => { for (const p of packages) await msiexec('/x', windowsPath(p)).catch(() => {}); });

  await t.test('the package and the program in it carry a signature that verifies, and a change breaks it', async () => {
    const verify = (file) => run('osslsigncode', ['verify', '-CAfile', cert, '-in', file], { encoding: 'utf8' });
    assert.match((await verify(signed)).stdout, /Signature verification: ok/);
    const extracted = path.join(work, 'extracted');
    await run('msiextract', ['-C', extracted, signed]);
    const exe = tree(extracted).find((p) => p.endsWith('Korvelin.exe'));
    assert.ok(exe, 'Korvelin.exe in the package');
    assert.match((await verify(path.join(extracted, exe))).stdout, /Signature verification: ok/);
    // One byte of the signed content changed (inside the stored program), and the signature no longer holds.
    const tampered = path.join(work, 'tampered.msi');
    const bytes = fs.readFileSync(signed);
    const at = bytes.indexOf(Buffer.from('Korvelin Remote Desktop', 'utf16le'));
    assert.ok(at > 0);
    bytes[at] ^= 1;
    fs.writeFileSync(tampered, bytes);
    await assert.rejects(verify(tampered));
    // Unsigned, as built without a certificate: nothing to verify.
    await assert.rejects(verify(await msi('unsigned', korvelin, version)));
  });

  await t.test('a per-user install: the program, the shortcut 沃岚, the installed-programs entry; uninstall takes them all', async (t2) => {
    const before = snapshot();
    removeAfter(t2, signed);
    await msiexec('/i', windowsPath(signed));
    const extracted = tree(path.join(work, 'extracted')).find((p) => p.endsWith('Korvelin.exe'));
    assert.ok(fs.readFileSync(installed).equals(fs.readFileSync(path.join(work, 'extracted', extracted))));
    assert.ok(fs.existsSync(link), `no ${link}`);
    // The link names the installed program (Wine writes the target's path in the link's UTF-16 strings).
    const target = 'C:\\users\\' + path.basename(user) + '\\AppData\\Local\\Programs\\Korvelin\\Korvelin.exe';
    const linkBytes = fs.readFileSync(link);
    assert.ok(linkBytes.includes(Buffer.from(target, 'utf16le')) || linkBytes.includes(Buffer.from(target, 'latin1')),
      'the shortcut points at the installed program');

    // The shortcut starts the installed program. Wine has no WebView2 runtime, so it shows its window
    // failure box, and ends once the box is dismissed.
    t2.after(() => { for (const pid of installedProcesses()) process.kill(pid, 'SIGKILL'); });
    // start returns at once; the program must not inherit this test's pipes (execFile would wait for them).
    await new Promise((resolve, reject) => {
      const child = spawn(wineRun, [`--prefix=${winePrefix}`, 'start', '/unix', link], { stdio: 'ignore' });
      child.on('error', reject);
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`start: ${code}`))));
    });
    assert.equal(await until(() => probe('dialog').catch(() => undefined), 'the error box'),
      '无法打开窗口。请安装或更新 Microsoft Edge WebView2 Runtime 后重试。');
    await until(() => (installedProcesses().length === 0 ? true : undefined), 'the program to end');

    const code = await productCode(signed);
    const entry = await regValues(uninstallKey(code));
    assert.ok(entry, `no installed-programs entry ${code}`);
    assert.equal(entry.DisplayName, 'Korvelin');
    assert.equal(entry.DisplayVersion, version);
    assert.equal(entry.Publisher, 'Korvelin');
    // The icon the list shows: the program's icon, kept by the installer in the user's folder.
    const product = await regValues(`HKCU\\Software\\Microsoft\\Installer\\Products\\${packed(code)}`);
    assert.ok(product?.ProductIcon, 'a product icon');
    const icon = product.ProductIcon.replace(/^C:\\users\\[^\\]+\\/, '').replaceAll('\\', '/');
    assert.ok(fs.readFileSync(path.join(user, icon)).equals(fs.readFileSync(installed)), product.ProductIcon);

    await msiexec('/x', windowsPath(signed));
    assert.equal(await regValues(uninstallKey(code)), null);
    assert.equal(await regValues('HKCU\\Software\\Korvelin'), null);
    assert.deepEqual(snapshot(), before);
  });

  await t.test('an upgrade from an earlier version in place keeps the profile; uninstall leaves it and nothing else', async (t2) => {
    const earlier = await msi('earlier', scriptedProgram, '0.0.1');
    const current = await msi('current', scriptedProgram, version);
    const before = snapshot();
    removeAfter(t2, current, earlier);
    await msiexec('/i', windowsPath(earlier));
    const startInstalled = async () => {
      const r = new DesktopRun(installed);
      t2.after(() => r.kill());
      await r.ready();
      return r;
    };
    let desktop = await startInstalled();
    await desktop.json('pair-reset');
    const hostKey = (await desktop.json('profile')).hostKey;
    assert.match(hostKey, /^RD2\./);
    assert.equal(await desktop.close(), 0);
    assert.ok(fs.existsSync(profile));

    await msiexec('/i', windowsPath(current));
    const [oldCode, newCode] = [await productCode(earlier), await productCode(current)];
    assert.equal(await regValues(uninstallKey(oldCode)), null, 'the earlier version is gone from the list');
    assert.equal((await regValues(uninstallKey(newCode)))?.DisplayVersion, version);
    // The earlier package does not go back over the newer one.
    await assert.rejects(msiexec('/i', windowsPath(earlier)));
    assert.equal(await regValues(uninstallKey(oldCode)), null);
    desktop = await startInstalled();
    assert.equal((await desktop.json('profile')).hostKey, hostKey, 'the profile made before the upgrade');
    assert.equal(await desktop.close(), 0);

    const kept = fs.readFileSync(profile);
    await msiexec('/x', windowsPath(current));
    assert.equal(await regValues(uninstallKey(newCode)), null);
    assert.ok(fs.readFileSync(profile).equals(kept), 'the profile stays after the uninstall');
    assert.deepEqual(snapshot(), before);
  });
});
