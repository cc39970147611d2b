// tools/wine-run.sh as the Windows tests' runner: the program's exit status is passed through, and with
// --crash-fails a program that dies of an unhandled exception fails the run even though Wine's debugger ends
// it with status 0 (CTest would count it as passed). Needs the windows build's probe program.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { probeExe, wineRun, winePrefix } from '../support/wine-desktop.mjs';

const ready = fs.existsSync(probeExe);

function run(...args) {
  const r = spawnSync(wineRun, [`--prefix=${winePrefix}`, ...args], { encoding: 'utf8', timeout: 120_000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

test('the runner passes the exit status through and fails a crashed program', { skip: !ready && 'no windows build' }, () => {
  const cases = [
    { args: ['--crash-fails', probeExe, 'exit', '0'], status: 0 },
    { args: ['--crash-fails', probeExe, 'exit', '7'], status: 7 },
    { args: [probeExe, 'exit', '7'], status: 7 },
    { args: ['--crash-fails', probeExe, 'screen'], status: 0, stdout: /^\d+ \d+\r?\n$/ },
  ];
  for (const c of cases) {
    const r = run(...c.args);
    assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.stderr}`);
    if (c.stdout) assert.match(r.stdout, c.stdout, c.args.join(' '));
    assert.doesNotMatch(r.stderr, /unhandled exception/, c.args.join(' '));
  }
  const crashed = run('--crash-fails', probeExe, 'crash');
  assert.notEqual(crashed.status, 0, crashed.stderr);
  // The program's own standard error still arrives, then Wine's report and the runner's verdict.
  assert.match(crashed.stderr, /^probe: crashing$/m);
  assert.match(crashed.stderr, /wine: Unhandled page fault/);
  assert.match(crashed.stderr, /wine-run\.sh: .*korvelin-probe\.exe died of an unhandled exception/);
});
