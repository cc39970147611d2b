// Every Windows program links one kind of Asio internal thread. MinGW's standard headers include <pthread.h>,
// and Asio picks POSIX or Win32 threads by whether that came first; a program made of files that disagree
// starts an io_context's timer thread one way and joins it the other (pthread_join on a Win32 handle returns
// at once), so the thread writes into the freed io_context. Read from the programs' symbols with the MinGW nm.
// Needs the windows build (KORVELIN_WINDOWS_BUILD, default build/windows).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { build } from '../support/wine-desktop.mjs';

function programs(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && e.name.endsWith('.exe'))
    .map((e) => path.join(e.parentPath ?? e.path, e.name));
}

const exes = programs(path.join(build, 'src'));

test('no Windows program mixes Asio\'s POSIX and Win32 threads', { skip: exes.length === 0 && 'no windows build' }, () => {
  let withThreads = 0;
  for (const exe of exes) {
    const symbols = execFileSync('x86_64-w64-mingw32-nm', ['-C', exe], { encoding: 'utf8', maxBuffer: 1 << 28 });
    const posix = symbols.includes('asio::detail::posix_thread');
    const win = symbols.includes('asio::detail::win_thread');
    assert.ok(!(posix && win), `${path.relative(build, exe)} links both asio::detail::posix_thread and win_thread`);
    if (posix || win) withThreads++;
  }
  assert.ok(withThreads > 0, 'no program uses Asio threads at all: the check looked at the wrong files');
});
