// What Korvelin.exe is as a file, read with the MinGW objdump: a Windows GUI program that imports system
// DLLs only (known DLLs at load time, the others delay-loaded), with icon group 1 (eight 32-bit PNG images), and the version block as its
// only resources (no application manifest). Needs the windows build (KORVELIN_WINDOWS_BUILD, default build/windows).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.env.KORVELIN_WINDOWS_BUILD ?? path.join(root, 'build/windows'));
const exe = path.join(build, 'src/desktop/Korvelin.exe');
const objdump = 'x86_64-w64-mingw32-objdump';

// DLLs the loader may map with the program: system DLLs that Windows lists as known DLLs, which are always
// taken from System32. Every other system DLL (bcrypt, crypt32, windowscodecs, mswsock) is delay-loaded,
// after start-up has restricted the DLL search, so it does not appear among the load-time imports.
const knownDlls = new Set(['kernel32.dll', 'user32.dll', 'gdi32.dll', 'advapi32.dll', 'msvcrt.dll', 'ws2_32.dll',
  'ole32.dll', 'oleaut32.dll', 'shell32.dll', 'shlwapi.dll', 'imm32.dll', 'rpcrt4.dll', 'combase.dll', 'ntdll.dll']);
const rt = { icon: 3, groupIcon: 14, version: 16 };

// The resource tree as objdump prints it: type -> id -> { addr, size } of its one language leaf.
function resources(text) {
  const tree = new Map();
  let type = null, id = null;
  for (const line of text.slice(text.indexOf('The .rsrc Resource Directory section')).split('\n')) {
    const entry = /^[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+)/.exec(line);
    if (entry) {
      const depth = entry[1].length, value = parseInt(entry[2], 16);
      if (depth === 3) { type = value; tree.set(type, new Map()); }
      else if (depth === 5) { id = value; }
      continue;
    }
    const leaf = /Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)/.exec(line);
    if (leaf) tree.get(type).set(id, { addr: parseInt(leaf[1], 16), size: parseInt(leaf[2], 16) });
  }
  return tree;
}

// Bytes of the .rsrc section by relative virtual address.
function rsrcBytes(imageBase) {
  const dump = execFileSync(objdump, ['-s', '-j', '.rsrc', exe], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const bytes = new Map();
  for (const line of dump.split('\n')) {
    const m = /^ ([0-9a-f]{8,16}) ((?:[0-9a-f]{2,8} ?){1,4})/.exec(line);
    if (!m) continue;
    const at = Number(BigInt('0x' + m[1]) - imageBase);
    const hex = m[2].replace(/ /g, '');
    for (let i = 0; i < hex.length; i += 2) bytes.set(at + i / 2, parseInt(hex.slice(i, i + 2), 16));
  }
  return (addr, size) => Buffer.from(Array.from({ length: size }, (_, i) => bytes.get(addr + i)));
}

test('Korvelin.exe: GUI subsystem, system DLLs only, icon group and version block only', () => {
  assert.ok(fs.existsSync(exe), `missing ${exe}`);
  const headers = execFileSync(objdump, ['-p', exe], { encoding: 'utf8', maxBuffer: 1 << 26 });

  assert.match(headers, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m);
  const dlls = [...headers.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes('kernel32.dll') && dlls.includes('user32.dll'), dlls.join(' '));
  assert.deepEqual(dlls.filter((d) => !knownDlls.has(d)), [], 'load-time imports that are not known DLLs');

  const tree = resources(headers);
  assert.deepEqual([...tree.keys()].sort((a, b) => a - b), [rt.icon, rt.groupIcon, rt.version]);
  assert.deepEqual([...tree.get(rt.groupIcon).keys()], [1]);
  assert.deepEqual([...tree.get(rt.version).keys()], [1]);

  const imageBase = BigInt('0x' + /^ImageBase\s+([0-9a-f]+)$/m.exec(headers)[1]);
  const read = rsrcBytes(imageBase);

  // The group directory: reserved 0, type 1, count, then 14-byte entries pointing at RT_ICON images.
  const { addr, size } = tree.get(rt.groupIcon).get(1);
  const group = read(addr, size);
  assert.equal(group.readUInt16LE(0), 0);
  assert.equal(group.readUInt16LE(2), 1);
  const count = group.readUInt16LE(4);
  assert.equal(size, 6 + count * 14);
  const sizes = [];
  for (let i = 0; i < count; i++) {
    const e = group.subarray(6 + i * 14);
    const side = e[0] || 256;
    assert.equal(e[1] || 256, side);
    assert.equal(e.readUInt16LE(4), 1, 'planes');
    assert.equal(e.readUInt16LE(6), 32, 'bits per pixel');
    const image = tree.get(rt.icon).get(e.readUInt16LE(12));
    assert.ok(image, `image ${e.readUInt16LE(12)}`);
    assert.equal(image.size, e.readUInt32LE(8));
    const png = read(image.addr, image.size);
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
    assert.equal(png.readUInt32BE(16), side, 'PNG width');
    assert.equal(png.readUInt32BE(20), side, 'PNG height');
    assert.equal(png[25], 6, 'PNG colour type RGBA');
    sizes.push(side);
  }
  assert.deepEqual(sizes, [16, 20, 24, 32, 48, 64, 128, 256]);

  // The version block: fixed part (numeric versions, OS, type) and the U.S. English / Unicode strings.
  const version = tree.get(rt.version).get(1);
  const block = read(version.addr, version.size);
  const fixed = block.indexOf(Buffer.from('bd04effe', 'hex'));
  assert.ok(fixed > 0, 'VS_FIXEDFILEINFO');
  const dword = (i) => block.readUInt32LE(fixed + 4 * i);
  assert.deepEqual([dword(2), dword(3), dword(4), dword(5)], [0x00000003, 0, 0x00000003, 0], 'versions 0.3.0.0');
  assert.equal(dword(8), 0x40004, 'VOS_NT_WINDOWS32');
  assert.equal(dword(9), 1, 'VFT_APP');
  const text = block.toString('utf16le');
  for (const [name, value] of [['FileDescription', 'Korvelin Remote Desktop'], ['FileVersion', '0.3.0.0'],
    ['InternalName', 'Korvelin'], ['OriginalFilename', 'Korvelin.exe'], ['ProductName', 'Korvelin'],
    ['ProductVersion', '0.3.0.0']]) {
    assert.ok(text.includes(name + '\0') && text.includes(value + '\0'), `${name} ${value}`);
    const after = text.slice(text.indexOf(name + '\0') + name.length).replace(/^\0+/, '');
    assert.ok(after.startsWith(value + '\0'), `${name} is ${after.slice(0, 30)}`);
  }
  assert.ok(text.includes('040904B0'), 'string table 0409 / 1200');
  const translation = block.indexOf(Buffer.from('Translation\0', 'utf16le'));
  assert.ok(translation > 0);
  const value = block.subarray(translation + 24).indexOf(Buffer.from('0904b004', 'hex'));
  assert.ok(value >= 0 && value < 4, 'Translation 0x0409, 1200');

});
